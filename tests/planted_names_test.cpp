// Names that another user planted in a sticky folder that others may write
// to, where the output of a run by root is to go: a link to the planter's own
// file, a link that points nowhere yet, a file, a FIFO, and a link on the way
// to the output's folder. Every program and every output refuses them, and
// the planter can read nothing afterwards that it could not read before; the
// caller's own names there, the folder owner's, and links elsewhere work as
// ever. The planting and the planter's view are made by a child that has
// become the planter.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/other_user.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;

const std::string SECRET = "the secret plaintext, which no planter may read";

enum class Plant {
    LINK,      // folder/name -> ../att/name, an existing file of the planter's
    DANGLING,  // folder/name -> ../att/name, which does not exist
    FILE,      // folder/name, the planter's file, mode 0666
    FIFO,      // folder/name, the planter's FIFO, with a reader waiting
    FOLDER,    // folder/sub -> ../att: the output goes to folder/sub/name
};

const char* plant_name(Plant p)
{
    switch (p) {
    case Plant::LINK: return "a planted link";
    case Plant::DANGLING: return "a planted dangling link";
    case Plant::FILE: return "a planted file";
    case Plant::FIFO: return "a planted FIFO";
    case Plant::FOLDER: return "a planted link to a folder";
    }
    return "";
}

// Everything below the folder that the user who runs this sees: each entry's
// kind, owner, mode and size, a link's text, and the bytes of every regular
// file that the user may read.
std::string view_of(const std::string& folder)
{
    std::ostringstream view;
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
        struct stat st;
        if (lstat(entry.path().c_str(), &st) != 0)
            continue;
        view << entry.path().string() << ' ' << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ' '
             << st.st_size;
        if (S_ISLNK(st.st_mode))
            view << " -> " << fs::read_symlink(entry.path()).string();
        if (S_ISREG(st.st_mode)) {
            const int fd = open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            if (fd >= 0) {
                char buf[4096];
                ssize_t got;
                view << " [";
                while ((got = read(fd, buf, sizeof buf)) > 0)
                    view.write(buf, got);
                view << "]";
                close(fd);
            }
        }
        view << '\n';
    }
    return view.str();
}

// The test's folder: the key, the secret and its encryption (root's alone),
// the shared sticky folders, and the planter's own folder.
struct SharedWork {
    test::TempDir top;
    std::string path = top.path();
    std::string summary;  // cipher_gen's summary line
    std::string report;   // cipher_key check's report

    SharedWork()
    {
        chmod(path.c_str(), 0755);
        test::write_file(path + "/key", test::read_file(SAMPLE_KEY));
        test::write_file(path + "/plain", SECRET);
        if (test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed"}, path).status != 0)
            throw std::runtime_error("cannot encrypt the secret");
        for (const char* name : {"key", "plain", "sealed"})
            chmod((path + "/" + name).c_str(), 0600);
        summary = test::run(CIPHER_GEN, {"key"}, path).out;
        report = test::run(CIPHER_KEY, {"check", "key"}, path).out;
        // A folder that everybody may write to, and one that the planter's
        // group may.
        make_folder("stk", 01777, 0, 0);
        make_folder("gstk", 01770, 0, test::PLANTER);
        make_folder("att", 0755, test::PLANTER, test::PLANTER);
    }

    void make_folder(const std::string& name, mode_t mode, uid_t owner, gid_t group) const
    {
        const std::string folder = path + "/" + name;
        if (mkdir(folder.c_str(), 0700) != 0 || chown(folder.c_str(), owner, group) != 0 ||
            chmod(folder.c_str(), mode) != 0)
            throw std::runtime_error("cannot make " + folder);
    }
};

// Plants the names in the folder as the planter; the output paths that the
// run is given, from the work folder.
std::vector<std::string> plant(const SharedWork& work, const std::string& folder, Plant kind,
                               const std::vector<std::string>& names, bool& planted)
{
    std::vector<std::string> outputs;
    for (const std::string& name : names)
        outputs.push_back(folder + (kind == Plant::FOLDER ? "/sub/" : "/") + name);
    const test::AsUser made = test::as_user(test::PLANTER, [&] {
        const std::string in = work.path + "/" + folder + "/";
        bool ok = kind != Plant::FOLDER || symlink("../att", (in + "sub").c_str()) == 0;
        for (const std::string& name : names) {
            const std::string at = in + name;
            const std::string grab = work.path + "/att/" + name;
            switch (kind) {
            case Plant::LINK:
                test::write_file(grab, std::string("the planter's own file"));
                ok = ok && chmod(grab.c_str(), 0666) == 0 && symlink(("../att/" + name).c_str(), at.c_str()) == 0;
                break;
            case Plant::DANGLING:
                ok = ok && symlink(("../att/" + name).c_str(), at.c_str()) == 0;
                break;
            case Plant::FILE:
                test::write_file(at, std::string("planted"));
                ok = ok && chmod(at.c_str(), 0666) == 0;
                break;
            case Plant::FIFO:
                ok = ok && mkfifo(at.c_str(), 0666) == 0;
                break;
            case Plant::FOLDER:
                break;
            }
        }
        return std::string(ok ? "planted" : "failed");
    });
    planted = made.done && made.text == "planted";
    return outputs;
}

struct RunCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;   // before the outputs (cipher_gen: each output after its option)
    std::vector<std::string> names;  // of the outputs
};

std::vector<std::string> command_line(const RunCase& c, const std::vector<std::string>& outputs)
{
    std::vector<std::string> args = c.args;
    const bool generator = std::string(c.program) == CIPHER_GEN;
    const char* const options[] = {"-e", "-d", "-t", "-g"};
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (generator)
            args.push_back(options[i]);
        args.push_back(outputs[i]);
    }
    return args;
}

// What the run prints when each output is refused.
std::string refusal(const SharedWork& work, const RunCase& c, Plant kind, const std::vector<std::string>& outputs)
{
    const std::string program = c.program;
    std::string printed = program == CIPHER_GEN ? work.summary : program == CIPHER_KEY && c.args[0] == "draw" ? work.report : "";
    for (const std::string& out : outputs) {
        const bool exists = kind != Plant::FOLDER;
        printed += "Can not create " + out + (program == CIPHER_KEY && c.args[0] == "new" && exists ? ": file exists" : "") + "\n";
    }
    return printed;
}

const RunCase RUNS[] = {
    {"cipher_tool decrypt", CIPHER_TOOL, {"key", "d", "sealed"}, {"out"}},
    {"cipher_tool encrypt", CIPHER_TOOL, {"key", "e", "plain"}, {"out"}},
    {"cipher_gen, four outputs", CIPHER_GEN, {"key"}, {"e.c", "d.c", "t.c", "g.ps"}},
    {"cipher_key new", CIPHER_KEY, {"new"}, {"new.key"}},
    {"cipher_key draw", CIPHER_KEY, {"draw", "key"}, {"k.svg"}},
};

bool skip_reason(std::string& why)
{
    if (geteuid() != 0)
        why = "needs root: the runs are root's, the planter another user";
    else if (test::runs_as_another_user_are_checked())
        why = "the memory checker's logs are not writable by the planter";
    return !why.empty();
}

}  // namespace

TEST(PlantedNames, AreRefusedByEveryProgramForEveryOutput)
{
    std::string why;
    if (skip_reason(why))
        GTEST_SKIP() << why;
    const Plant kinds[] = {Plant::LINK, Plant::DANGLING, Plant::FILE, Plant::FIFO, Plant::FOLDER};
    for (const char* folder : {"stk", "gstk"}) {
        for (const Plant kind : kinds) {
            for (const RunCase& c : RUNS) {
                // The group's folder with one program: the rule is the folder's.
                if (std::string(folder) == "gstk" && &c != &RUNS[0])
                    continue;
                SCOPED_TRACE(std::string(c.name) + ", " + plant_name(kind) + " in " + folder);
                SharedWork work;
                bool planted = false;
                const std::vector<std::string> outputs = plant(work, folder, kind, c.names, planted);
                if (!planted)
                    GTEST_SKIP() << "the planter (uid " << test::PLANTER << ") cannot reach the test's folder";
                // The FIFOs' reader waits, as a planter's would, with room for
                // a whole output, so that a run that writes there ends.
                std::vector<int> readers;
                if (kind == Plant::FIFO)
                    for (const std::string& out : outputs) {
                        readers.push_back(open((work.path + "/" + out).c_str(), O_RDONLY | O_NONBLOCK));
                        fcntl(readers.back(), F_SETPIPE_SZ, 1 << 20);
                    }
                const test::AsUser before = test::as_user(test::PLANTER, [&] { return view_of(work.path); });
                ASSERT_TRUE(before.done);

                const test::RunResult r = test::run(c.program, command_line(c, outputs), work.path);
                const std::string want = refusal(work, c, kind, outputs);
                EXPECT_EQ(r.out, want);
                EXPECT_EQ(r.status, std::string(c.program) == CIPHER_TOOL ? static_cast<int>(want.size()) : 1);
                const test::AsUser after = test::as_user(test::PLANTER, [&] { return view_of(work.path); });
                ASSERT_TRUE(after.done);
                EXPECT_EQ(after.text, before.text) << "the planter's view changed";
                for (const int reader : readers) {
                    char byte;
                    EXPECT_LE(read(reader, &byte, 1), 0) << "the FIFO got data";
                    close(reader);
                }
            }
        }
    }
}

// The rule is about names that someone else could have put there: the
// caller's own link and file in such a folder, the folder owner's link, and
// another user's link in a folder that is not shared are used as anywhere.
TEST(PlantedNames, TheCallersAndTheFolderOwnersNamesWork)
{
    std::string why;
    if (skip_reason(why))
        GTEST_SKIP() << why;
    SharedWork work;
    const std::string& w = work.path;
    work.make_folder("own", 0755, 0, 0);
    // A shared folder that the planter owns: its links are the owner's.
    work.make_folder("ostk", 01777, test::PLANTER, test::PLANTER);
    ASSERT_EQ(symlink("../own/by-link", (w + "/stk/mine").c_str()), 0);
    test::write_file(w + "/stk/file", std::string("root's old file"));
    ASSERT_EQ(chmod((w + "/stk/file").c_str(), 0640), 0);
    const test::AsUser made = test::as_user(test::PLANTER, [&] {
        const bool ok = symlink("../att/owners", (w + "/ostk/owners").c_str()) == 0 &&
                        symlink("elsewhere", (w + "/att/link").c_str()) == 0;
        return std::string(ok ? "planted" : "failed");
    });
    if (!made.done || made.text != "planted")
        GTEST_SKIP() << "the planter (uid " << test::PLANTER << ") cannot reach the test's folder";

    struct OwnCase {
        const char* name;
        std::string out;     // the output argument
        std::string lands;   // where the plaintext lands
        mode_t mode;         // of the file where it lands
    };
    const OwnCase cases[] = {
        {"root's own link", "stk/mine", "own/by-link", 0644},
        {"root's own file keeps its mode", "stk/file", "stk/file", 0640},
        {"a new file", "stk/new", "stk/new", 0644},
        {"the folder owner's link", "ostk/owners", "att/owners", 0644},
        {"a link in a folder that is not shared", "att/link", "att/elsewhere", 0644},
    };
    for (const OwnCase& c : cases) {
        SCOPED_TRACE(c.name);
        const test::RunResult r = test::finish(test::start(CIPHER_TOOL, {"key", "d", "sealed", c.out}, w, [] { umask(022); }));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(test::read_text(w + "/" + c.lands), SECRET);
        struct stat st;
        ASSERT_EQ(stat((w + "/" + c.lands).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    struct stat link_st;
    ASSERT_EQ(lstat((w + "/stk/mine").c_str(), &link_st), 0);
    EXPECT_TRUE(S_ISLNK(link_st.st_mode)) << "the link is no longer a link";

    // The other programs, on the caller's own names.
    const test::RunResult gen = test::run(CIPHER_GEN, {"key", "-d", "stk/mine"}, w);
    EXPECT_EQ(gen.out, work.summary);
    EXPECT_EQ(gen.status, 0);
    EXPECT_EQ(test::read_text(w + "/own/by-link").rfind("#include", 0), 0u);
    const test::RunResult made_key = test::run(CIPHER_KEY, {"new", "stk/new.key"}, w);
    EXPECT_EQ(made_key.status, 0) << made_key.out;
    EXPECT_EQ(test::read_file(w + "/stk/new.key").size(), 32u);
    const test::RunResult drawn = test::run(CIPHER_KEY, {"draw", "key", "stk/file"}, w);
    EXPECT_EQ(drawn.status, 0) << drawn.out;
    EXPECT_EQ(test::read_text(w + "/stk/file").rfind("<?xml", 0), 0u);
}

// An ordinary user's own link in root's shared folder is followed for that
// user, as the kernel follows it.
TEST(PlantedNames, AnOrdinaryCallersOwnLinkWorks)
{
    std::string why;
    if (skip_reason(why))
        GTEST_SKIP() << why;
    SharedWork work;
    const std::string& w = work.path;
    work.make_folder("mine", 0755, test::UNPRIVILEGED, test::UNPRIVILEGED);
    for (const char* name : {"key", "sealed"}) {
        ASSERT_EQ(chown((w + "/" + name).c_str(), test::UNPRIVILEGED, test::UNPRIVILEGED), 0);
    }
    const test::AsUser made = test::as_user(test::UNPRIVILEGED, [&] {
        return std::string(symlink("../mine/out", (w + "/stk/link").c_str()) == 0 ? "made" : "failed");
    });
    if (!made.done || made.text != "made")
        GTEST_SKIP() << "the unprivileged user cannot reach the test's folder below TMPDIR";
    const test::RunResult r = test::finish(
        test::start(test::reachable_copy(CIPHER_TOOL, w), {"key", "d", "sealed", "stk/link"}, w, test::drop_privileges));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::read_text(w + "/mine/out"), SECRET);
}
