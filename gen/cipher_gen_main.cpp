// cipher_gen: derives the cipher of a key file, prints its shape and writes the
// outputs that the options ask for.
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

#include "cli/exit_status.h"
#include "cli/help_and_version.h"
#include "cli/key_file.h"
#include "cli/output_file.h"
#include "cli/output_writer.h"
#include "cli/program_start.h"
#include "core/cipher_desc.h"
#include "option_table.h"

namespace {

constexpr const char* USAGE =
    "%s <keyfile> [-e <out.c>] [-d <out.c>] [-t <out.c>] [-g <out.ps>]\n\n"
    "<keyfile>     File containing encryption/decryption key\n"
    "-e <out.c>    Write C encoder source to <out.c>\n"
    "-d <out.c>    Write C decoder source to <out.c>\n"
    "-t <out.c>    Write C diffusion test source to <out.c>\n"
    "-g <out.ps>   Write PostScript graph to <out.ps>\n";

int print_usage(const char* program)
{
    return std::printf(USAGE, program);
}

// Every output holds the cipher in the clear, so a new one is private to its
// owner.
constexpr unsigned OUTPUT_MODE = 0600;

// One output that the options ask for.
struct Output {
    const char* name;
    OutputWriter writer;
};

// The outputs in the order of the options, and the option that lacks its
// file name, where the walk over the arguments ended (null when none does).
struct Walk {
    std::vector<Output> outputs;
    const char* missing = nullptr;
};

Walk walk_arguments(int argc, char** argv)
{
    Walk walk;
    for (int i = 2; i < argc;) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            ++i;
            continue;
        }
        // The missing file name is noticed before the letter is looked at.
        if (i == argc - 1) {
            walk.missing = arg;
            break;
        }
        if (const OutputWriter writer = find_output_writer(arg[1])) {
            walk.outputs.push_back({argv[i + 1], writer});
            i += 2;
        } else {
            ++i;
        }
    }
    return walk;
}

}  // namespace

int main(int argc, char** argv)
{
    start_program();
    if (const std::optional<int> status = answer_help_or_version(argc, argv, "cipher_gen", print_usage))
        return *status;
    if (argc < 2)
        return printed_status(print_usage(argc > 0 ? argv[0] : "cipher_gen"));

    const Walk walk = walk_arguments(argc, argv);
    // The summary line and the messages must not land inside an output
    // written to standard output.
    for (const Output& output : walk.outputs)
        if (named_descriptor(output.name) == STDOUT_FILENO)
            print_messages_on_stderr();
    // An interrupted run removes the output being written; those written
    // before it stay.
    remove_outputs_on_signals(nullptr);
    KeyCipher key = derive_key_file(argv[1]);
    if (!key.desc)
        return key.status;
    const FileId key_id = key.id;
    const CipherPtr desc = std::move(key.desc);

    std::printf("blocksize = %d, rounds = %d * %d, funcsize = %d\n", desc->words * 4, desc->steps,
                desc->passes, desc->funcsize);

    int status = 0;
    const CipherDesc& cipher = *desc;
    for (const Output& output : walk.outputs)
        if (!write_output(output.name, argv[1], key_id, OUTPUT_MODE,
                          [&](std::FILE* out) { output.writer(out, cipher); }))
            status = FAILURE_STATUS;
    if (walk.missing) {
        std::printf("not enough arguments for %s\n", walk.missing);
        status = FAILURE_STATUS;
    }
    // The summary line and the messages are the run's report: one that could
    // not be written is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        status = FAILURE_STATUS;
    if (std::fclose(stdout) != 0)
        status = FAILURE_STATUS;
    return status;
}
