# The layer rule: a folder of src/ includes headers only of its own layer and
# of the layers below it. link -> instrument -> engine -> shell; the package
# is below the engine and the shell; platform/ (system headers) is below
# everything. Hosts implement the link's seams; the simulator, the front ends
# and the tests sit on top.
#
# lagunor_check_layers([ROOT <src folder>]) stops the configuration (and so
# the build) at the first upward include, naming every one found. Run alone:
#   cmake -DLAGUNOR_LAYERS_ROOT=<src folder> -P cmake/layers.cmake

set(LAGUNOR_LAYER_link platform link)
set(LAGUNOR_LAYER_package platform package)
set(LAGUNOR_LAYER_instrument platform link instrument)
set(LAGUNOR_LAYER_engine platform link package instrument engine)
set(LAGUNOR_LAYER_shell platform link package instrument engine shell)
set(LAGUNOR_LAYER_host platform link instrument host)
set(LAGUNOR_LAYER_sim platform link host sim)

function(lagunor_check_layers)
  cmake_parse_arguments(ARG "" "ROOT" "" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${CMAKE_SOURCE_DIR}/src)
  endif()
  get_filename_component(ARG_ROOT ${ARG_ROOT} ABSOLUTE)
  set(violations "")
  foreach(layer link package instrument engine shell host sim)
    file(GLOB_RECURSE files ${ARG_ROOT}/${layer}/*.h ${ARG_ROOT}/${layer}/*.cpp)
    foreach(file ${files})
      file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_0-9]+/")
      foreach(line ${includes})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_0-9]+)/.*" "\\1" target "${line}")
        list(FIND LAGUNOR_LAYER_${layer} ${target} allowed)
        if(allowed EQUAL -1)
          file(RELATIVE_PATH rel ${ARG_ROOT} ${file})
          string(APPEND violations "\n  ${rel}: ${line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(violations)
    message(FATAL_ERROR "Includes against the layer rule (a layer includes only its own headers and those "
                        "of the layers below it):${violations}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND LAGUNOR_LAYERS_ROOT)
  lagunor_check_layers(ROOT ${LAGUNOR_LAYERS_ROOT})
endif()
