#include "program_start.h"

#include <sys/prctl.h>

#include "descriptor_names.h"
#include "output_file.h"

void start_program()
{
    note_inherited_descriptors();
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Started without standard output, it still says what went wrong.
    print_messages_if_stdout_closed();
}
