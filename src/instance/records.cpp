// A new record's first values (instance/records.h).
#include "instance/records.h"

#include <string.h>

extern "C" void instance_init(PluginInstance *inst)
{
    memset(inst, 0, sizeof *inst);
    inst->temp_fd = -1;
    inst->engine_pidfd = -1;
    inst->engine_stat_fd = -1;
}
