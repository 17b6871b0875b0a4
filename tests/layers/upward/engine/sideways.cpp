// An engine source that reaches into a host: refused too.
#include "engine/pass.h"
#include "host/virtual_host.h"
