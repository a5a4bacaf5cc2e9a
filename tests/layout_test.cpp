// The floors of the source tree: which folder may include which, no include
// cycle between modules, and functions and classes of a readable size. Each
// check runs on the real tree, and on a small tree made in a temporary folder
// that breaks it, so that a check that finds nothing could find something.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The folders of the programs and their libraries, from the source root.
const char* const PRODUCT_FOLDERS[] = {"core", "engine/compiler", "engine/x86_64", "engine", "cli", "gen", "tool", "keytool"};

// The folders that a file of the lower floors may include: the core itself
// alone; the engine's neutral middle the core; a target the middle; the
// engine the middle but no target, which it reaches through the middle's
// interface of generated code; the command lines' common part the core.
const std::map<std::string, std::set<std::string>> MAY_INCLUDE = {
    {"core", {"core"}},
    {"engine/compiler", {"core", "engine/compiler"}},
    {"engine/x86_64", {"core", "engine/compiler", "engine/x86_64"}},
    {"engine", {"core", "engine/compiler", "engine"}},
    {"cli", {"core", "cli"}},
};

constexpr int MAX_FUNCTION_LINES = 120;
constexpr int MAX_CLASS_LINES = 250;

struct Include {
    std::string from;  // the including file, from the source root
    std::string to;    // the included file, from the source root; empty when it is not in the tree
    std::string text;  // as written
};

std::vector<std::string> lines_of(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The source files directly in the product folders, from the root.
std::vector<std::string> product_files(const fs::path& root)
{
    std::vector<std::string> files;
    for (const char* folder : PRODUCT_FOLDERS) {
        if (!fs::is_directory(root / folder))
            continue;
        for (const auto& entry : fs::directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp"))
                files.push_back(fs::relative(entry.path(), root).generic_string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The name of a quoted include on the line, or "".
std::string quoted_include(const std::string& line)
{
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#')
        return "";
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0)
        return "";
    at = line.find_first_not_of(" \t", at + 7);
    if (at == std::string::npos || line[at] != '"')
        return "";
    const std::size_t end = line.find('"', at + 1);
    return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
}

// Quoted includes resolve as the compiler resolves them here: beside the
// including file first, then from the source root.
std::vector<Include> includes_of(const fs::path& root, const std::string& file)
{
    std::vector<Include> found;
    const std::string folder = fs::path(file).parent_path().generic_string();
    for (const std::string& line : lines_of(root / file)) {
        const std::string name = quoted_include(line);
        if (name.empty())
            continue;
        std::string to;
        if (fs::exists(root / folder / name))
            to = (fs::path(folder) / name).lexically_normal().generic_string();
        else if (fs::exists(root / name))
            to = fs::path(name).lexically_normal().generic_string();
        found.push_back({file, to, name});
    }
    return found;
}

std::string folder_of(const std::string& file)
{
    return fs::path(file).parent_path().generic_string();
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// What a file of one folder may not include: a folder of MAY_INCLUDE
// nothing beyond its list, and gen/ nothing from the engine.
std::string broken_rule(const Include& inc)
{
    const std::string from = folder_of(inc.from);
    const std::string to = folder_of(inc.to);
    if (inc.to.empty())
        return "includes \"" + inc.text + "\", which is not in the tree";
    const auto rule = MAY_INCLUDE.find(from);
    if (rule != MAY_INCLUDE.end() && rule->second.count(to) == 0)
        return from + "/ includes " + inc.to;
    if (from == "gen" && starts_with(to, "engine"))
        return "gen/ includes " + inc.to;
    return "";
}

std::vector<std::string> include_rule_breaches(const fs::path& root)
{
    std::vector<std::string> breaches;
    for (const std::string& file : product_files(root))
        for (const Include& inc : includes_of(root, file))
            if (const std::string broken = broken_rule(inc); !broken.empty())
                breaches.push_back(file + ": " + broken);
    return breaches;
}

// A module is a header with its source file and its private header:
// core/cipher_desc.h, core/cipher_desc.cpp and core/cipher_desc_p.h are the
// module core/cipher_desc. Returns one cycle of the modules' include graph,
// or an empty list.
std::vector<std::string> include_cycle(const fs::path& root)
{
    const auto module_of = [](const std::string& file) {
        std::string module = fs::path(file).replace_extension().generic_string();
        if (module.size() > 2 && module.compare(module.size() - 2, 2, "_p") == 0)
            module.resize(module.size() - 2);
        return module;
    };
    std::map<std::string, std::set<std::string>> edges;
    for (const std::string& file : product_files(root)) {
        edges[module_of(file)];
        for (const Include& inc : includes_of(root, file))
            if (!inc.to.empty() && module_of(inc.to) != module_of(file))
                edges[module_of(file)].insert(module_of(inc.to));
    }
    std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
    std::vector<std::string> path, cycle;
    const std::function<bool(const std::string&)> visit = [&](const std::string& m) {
        state[m] = 1;
        path.push_back(m);
        for (const std::string& next : edges[m]) {
            if (state[next] == 1) {
                cycle.assign(std::find(path.begin(), path.end(), next), path.end());
                cycle.push_back(next);
                return true;
            }
            if (state[next] == 0 && visit(next))
                return true;
        }
        path.pop_back();
        state[m] = 2;
        return false;
    };
    for (const auto& [m, ignored] : edges)
        if (state[m] == 0 && visit(m))
            break;
    return cycle;
}

// Bodies in the layout of this tree: a function's body opens with a brace on
// a line of its own and closes with one at the same indentation; a class or
// struct opens on the line of its name and closes with "};".
enum class Opens { NOTHING, FUNCTION, CLASS };

Opens opens(const std::string& line, std::string& indent)
{
    const std::size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos)
        return Opens::NOTHING;
    indent = line.substr(0, at);
    const std::string rest = line.substr(at);
    if (rest == "{")
        return Opens::FUNCTION;
    const bool named = rest.compare(0, 6, "class ") == 0 || rest.compare(0, 7, "struct ") == 0;
    if (named && rest.back() == '{' && rest.find(';') == std::string::npos)
        return Opens::CLASS;
    return Opens::NOTHING;
}

std::vector<std::string> oversized(const fs::path& root)
{
    std::vector<std::string> found;
    for (const std::string& file : product_files(root)) {
        const std::vector<std::string> lines = lines_of(root / file);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string indent;
            const Opens kind = opens(lines[i], indent);
            if (kind == Opens::NOTHING)
                continue;
            const bool body = kind == Opens::FUNCTION;
            const std::string close = indent + (body ? "}" : "};");
            std::size_t end = i + 1;
            while (end < lines.size() && lines[end] != close)
                ++end;
            const int length = static_cast<int>(end - i + 1);
            if (length > (body ? MAX_FUNCTION_LINES : MAX_CLASS_LINES))
                found.push_back(file + ":" + std::to_string(i + 1) + ": " + (body ? "a function" : "a class") +
                                " of " + std::to_string(length) + " lines");
        }
    }
    return found;
}

std::string joined(const std::vector<std::string>& items, const char* separator)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

// A tree that breaks every rule once.
void write_broken_tree(const test::TempDir& dir)
{
    for (const char* folder : {"core", "engine/compiler", "engine/x86_64", "gen", "cli", "tool"})
        fs::create_directories(dir.file(folder));
    test::write_file(dir.file("core/a.h"), std::string("#pragma once\n#include \"engine/e.h\"\n"));
    test::write_file(dir.file("engine/e.h"), std::string("#pragma once\n#include \"f.h\"\n#include \"cli/c.h\"\n"));
    test::write_file(dir.file("engine/f.h"), std::string("#pragma once\n#include \"e.h\"\n"));
    test::write_file(dir.file("cli/c.h"), std::string("#pragma once\n#include \"tool/t.h\"\n"));
    test::write_file(dir.file("tool/t.h"), std::string("#pragma once\n"));
    test::write_file(dir.file("engine/compiler/p.h"), std::string("#pragma once\n#include \"engine/x86_64/x.h\"\n"));
    test::write_file(dir.file("engine/x86_64/x.h"), std::string("#pragma once\n#include \"engine/e.h\"\n"));
    test::write_file(dir.file("engine/x86_64/y.h"), std::string("#pragma once\n#include \"engine/compiler/q.h\"\n"));
    test::write_file(dir.file("engine/compiler/q.h"), std::string("#pragma once\n#include \"core/b.h\"\n"));
    test::write_file(dir.file("core/b.h"), std::string("#pragma once\n"));
    test::write_file(dir.file("engine/g.h"), std::string("#pragma once\n#include \"x86_64/y.h\"\n"));
    test::write_file(dir.file("gen/g.cpp"), std::string("#include \"engine/e.h\"\n#include \"missing.h\"\n"));
    std::string long_function = "void f()\n{\n";
    for (int i = 0; i < MAX_FUNCTION_LINES; ++i)
        long_function += "    g();\n";
    std::string long_class = "struct Big {\n";
    for (int i = 0; i < MAX_CLASS_LINES; ++i)
        long_class += "    int x" + std::to_string(i) + ";\n";
    test::write_file(dir.file("tool/long.cpp"), long_function + "}\n\n" + long_class + "};\n");
}

}  // namespace

TEST(Layout, IncludesFollowTheFloors)
{
    const std::vector<std::string> breaches = include_rule_breaches(SOURCE_DIR);
    EXPECT_TRUE(breaches.empty()) << joined(breaches, "\n");

    test::TempDir dir;
    write_broken_tree(dir);
    EXPECT_EQ(include_rule_breaches(dir.path()), (std::vector<std::string>{
                                                     "cli/c.h: cli/ includes tool/t.h",
                                                     "core/a.h: core/ includes engine/e.h",
                                                     "engine/compiler/p.h: engine/compiler/ includes engine/x86_64/x.h",
                                                     "engine/e.h: engine/ includes cli/c.h",
                                                     "engine/g.h: engine/ includes engine/x86_64/y.h",
                                                     "engine/x86_64/x.h: engine/x86_64/ includes engine/e.h",
                                                     "gen/g.cpp: gen/ includes engine/e.h",
                                                     "gen/g.cpp: includes \"missing.h\", which is not in the tree",
                                                 }));
}

TEST(Layout, NoIncludeCycleBetweenModules)
{
    const std::vector<std::string> cycle = include_cycle(SOURCE_DIR);
    EXPECT_TRUE(cycle.empty()) << joined(cycle, " -> ");

    test::TempDir dir;
    write_broken_tree(dir);
    EXPECT_EQ(include_cycle(dir.path()), (std::vector<std::string>{"engine/e", "engine/f", "engine/e"}));
}

TEST(Layout, FunctionsAndClassesStaySmall)
{
    const std::vector<std::string> found = oversized(SOURCE_DIR);
    EXPECT_TRUE(found.empty()) << joined(found, "\n");

    test::TempDir dir;
    write_broken_tree(dir);
    EXPECT_EQ(oversized(dir.path()), (std::vector<std::string>{"tool/long.cpp:2: a function of 122 lines",
                                                                "tool/long.cpp:125: a class of 252 lines"}));
}
