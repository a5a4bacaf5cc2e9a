#include "program_start.h"

#include <sys/prctl.h>

#include "descriptor_names.h"

void start_program()
{
    note_inherited_descriptors();
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
