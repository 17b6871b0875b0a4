#pragma once
// A link header that reaches up into the shell: the layer rule refuses it.
#include "link/host.h"
#include "shell/core.h"
