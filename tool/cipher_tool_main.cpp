// cipher_tool: encrypts or decrypts one file with the cipher of a key file.
//
// Nothing is written before everything that can be checked has been: the
// output is created only after the input has been opened, measured and (for
// decryption) its header checked, and never when it names the input or the
// key file. The output is replaced only when the whole file has been written:
// a run that fails or is interrupted leaves it as it was. Every failure ends
// with a non-zero status.
//
// An input without a length (a pipe, a FIFO, a terminal) is read whole into
// a spool before it is encrypted, since the header holds the plaintext's
// size; it is decrypted as it comes, and the size rule is checked at its
// end. Standard input and output are the files /dev/stdin and /dev/stdout;
// when the output is standard output the messages go to standard error.
// Encryption onto a terminal is refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/exit_status.h"
#include "cli/help_and_version.h"
#include "cli/input_file.h"
#include "cli/key_file.h"
#include "cli/output_file.h"
#include "cli/program_start.h"
#include "cli/system_random.h"
#include "core/cipher_desc.h"
#include "core/file_stream.h"
#include "engine/block_engine.h"
#include "engine/engine_paths.h"
#include "tool/progress_line.h"
#include "tool/tool_defaults.h"
#include "tool/tool_threads.h"

namespace {

constexpr const char* USAGE = "%s <key> <encrypt|decrypt> <infile> <outfile>\n";

int print_usage(const char* program)
{
    return std::printf(USAGE, program);
}

// Outputs hold ciphertext or the user's own plaintext: the usual mode.
constexpr unsigned OUTPUT_MODE = 0666;

struct Paths {
    const char* key;
    const char* in;
    const char* out;
};

struct CloseInput {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using InputPtr = std::unique_ptr<std::FILE, CloseInput>;

// Prints the message for a result of the file streams and returns the exit
// status.
int report(FileResult result, const Paths& paths)
{
    switch (result) {
    case FILE_DONE:
        return 0;
    case FILE_OUT_OF_MEMORY:
        std::puts("Out of memory");
        break;
    case FILE_READ_FAILED:
        std::printf("Can not read %s\n", paths.in);
        break;
    case FILE_WRITE_FAILED:
        std::printf("Can not write %s\n", paths.out);
        break;
    case FILE_TOO_LARGE:
        std::printf("Can not encrypt %s: larger than 4294967295 bytes\n", paths.in);
        break;
    case FILE_REFUSED:
        break;  // "Decrypt error" has been printed
    case NO_THREAD:
        break;  // never a result of the file streams
    }
    return FAILURE_STATUS;
}

// The checks on the input that come before the output is opened. An input
// without a length is encrypted from a spool, which replaces it, and
// decrypted as it comes: its checks come at its end.
FileResult check_input(const BlockCoder& coder, InputPtr& in, bool encrypting)
{
    if (is_folder(in.get()))
        return FILE_READ_FAILED;
    if (!has_length(in.get())) {
        if (!encrypting)
            return FILE_DONE;
        FileResult spooled;
        InputPtr spool(spool_input(in.get(), MAX_PLAINTEXT_SIZE, spooled));
        if (!spool)
            return spooled;
        in = std::move(spool);
    }
    return encrypting ? check_plain_file(in.get()) : check_encrypted_file(coder, in.get());
}

// The blocks of a regular input, or UINT64_MAX when it has no length that
// can be told before it is read.
std::uint64_t input_blocks(const CipherDesc& desc, const char* input)
{
    struct stat st;
    if (stat(input, &st) != 0 || !S_ISREG(st.st_mode))
        return UINT64_MAX;
    return static_cast<std::uint64_t>(st.st_size) / static_cast<std::uint64_t>(4 * desc.words);
}

// The paths for one run: the direction that does not run stays on the
// cipher's definition, with nothing compiled for it; the one that runs takes
// the definition too for an input too small to pay for a program (with F's
// generated code where it can be had), and generated code only where the
// input is large enough to pay for it.
EnginePaths run_paths(const CipherDesc& desc, std::uint64_t blocks, bool encrypting)
{
    EnginePaths paths = {EncryptPath::REFERENCE, DecryptPath::REFERENCE};
    const bool tree = path_available(EncryptPath::TREE) && blocks >= TREE_CODE_PAYS_BLOCKS;
    if (blocks < REFERENCE_BLOCKS && !tree)
        return paths;
    const EnginePaths portable = portable_paths();
    if (!encrypting) {
        if (tree && blocks < DECRYPT_TREE_BLOCKS)
            paths.decrypt = DecryptPath::TREE;
        else
            paths.decrypt = blocks < DECRYPT_CODE_PAYS_BLOCKS ? portable.decrypt : default_decrypt_path(desc);
    } else if (tree && blocks < ENCRYPT_TREE_BLOCKS)
        paths.encrypt = EncryptPath::TREE;
    else if (blocks < ENCRYPT_CODE_PAYS_BLOCKS)
        paths.encrypt = portable.encrypt;
    else if (blocks < GROUPED_WEIGHING_PAYS_BLOCKS)
        paths.encrypt = default_chain_path(desc);
    else
        paths.encrypt = default_encrypt_path(desc);
    return paths;
}

// The name of the file that the output is already, or null: writing to the
// input or the key would empty it before it is read.
const char* clashing_name(const Paths& paths, const FileId& out, const FileId& in, const FileId& key)
{
    if (same_file(out, in))
        return paths.in;
    if (same_file(out, key))
        return paths.key;
    return nullptr;
}

// An empty name can name no file: refused before anything is read.
int refuse_empty_name(const Paths& paths)
{
    if (paths.key[0] == '\0' || paths.in[0] == '\0')
        return printed_status(std::printf("Can not open %s\n", paths.key[0] == '\0' ? paths.key : paths.in));
    if (paths.out[0] == '\0')
        return printed_status(std::printf("Can not create %s\n", paths.out));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    start_program();
    if (const std::optional<int> status = answer_help_or_version(argc, argv, "cipher_tool", print_usage))
        return *status;
    // Exactly four arguments: a fifth is most likely a file that a shell
    // pattern gave, which would be lost as the output otherwise.
    if (argc != 5)
        return printed_status(print_usage(argc > 0 ? argv[0] : "cipher_tool"));
    const Paths paths{argv[1], argv[3], argv[4]};
    if (const int refused = refuse_empty_name(paths); refused != 0)
        return refused;
    // Only the first character of the mode word counts.
    const bool encrypting = argv[2][0] == 'e' || argv[2][0] == 'E';
    // No message may land inside the data.
    if (named_descriptor(paths.out) == STDOUT_FILENO)
        print_messages_on_stderr();

    KeyCipher key = derive_key_file(paths.key);
    if (!key.desc)
        return key.status;
    // Ciphertext on a terminal is unreadable noise that can upset the
    // terminal: refused before the input is opened, let alone read (it may
    // be the terminal too). A plaintext may be shown.
    if (encrypting && names_terminal(paths.out)) {
        std::printf("Can not encrypt to %s: a terminal; redirect the output to a file or a pipe\n", paths.out);
        return FAILURE_STATUS;
    }
    const FileId key_id = key.id;
    CipherPtr desc = std::move(key.desc);
    // The cipher compiled once into the engine's program for the direction
    // that runs, unless the input is too small to pay for it; the files go
    // through it block for block the same as through the description, which
    // outlives the engine.
    BlockEnginePtr engine(create_block_engine(*desc, run_paths(*desc, input_blocks(*desc, paths.in), encrypting)));
    const auto release_cipher = [&] {
        engine.reset();
        desc.reset();
    };
    if (!engine) {
        release_cipher();
        return report(FILE_OUT_OF_MEMORY, paths);
    }
    const BlockCoder coder = engine_coder(*desc, *engine);

    InputPtr in(open_input(paths.in));
    if (!in) {
        release_cipher();
        return printed_status(std::printf("Can not open %s\n", paths.in));
    }
    const FileId in_id = file_id(in.get());
    const FileResult checked = check_input(coder, in, encrypting);
    if (checked != FILE_DONE) {
        release_cipher();
        return report(checked, paths);
    }
    // The header's random words and the partial block's filler, read once,
    // before the output is touched: never from the clock.
    StartWords random{};
    if (encrypting && !system_start_words(random)) {
        release_cipher();
        std::puts("Can not read the system's random source");
        return FAILURE_STATUS;
    }
    const auto refuse_clash = [&](const char* other) {
        release_cipher();
        std::printf("Can not create %s: same file as %s\n", paths.out, other);
        return FAILURE_STATUS;
    };
    if (const char* other = clashing_name(paths, file_id(paths.out), in_id, key_id))
        return refuse_clash(other);
    // A signal from here on removes the unfinished output and the progress line.
    remove_outputs_on_signals(erase_progress_line_async);
    OutputFile out;
    // The file streams write whole chunks.
    out.unbuffered = true;
    if (!open_output(paths.out, OUTPUT_MODE, out)) {
        release_cipher();
        in.reset();
        return printed_status(std::printf("Can not create %s\n", paths.out));
    }
    // The name may have been changed to name the input or the key since it
    // was looked at: nothing has been written to it.
    if (const char* other = clashing_name(paths, out.id, in_id, key_id))
        return refuse_clash(other);

    FileResult result;
    {
        ProgressLine progress;  // erased before any message is printed
        const FileThreads threads = tool_threads(std::getenv("CIPHER_TOOL_THREADS"));
        result = encrypting
                     ? encrypt_file(coder, in.get(), out.stream, random, progress.hook(), threads)
                     : decrypt_file(coder, in.get(), out.stream, progress.hook(), threads);
    }
    release_cipher();
    in.reset();
    if (result == FILE_DONE && !commit_output(out))
        result = FILE_WRITE_FAILED;
    return report(result, paths);
}
