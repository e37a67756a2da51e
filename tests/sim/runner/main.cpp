// qzsim: the simulated KRT board machine.
#include "builder.h"
#include "description.h"
#include "fs.h"
#include "runner.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: qzsim run [--pci-ids FILE] [--keep-state] [DESCRIPTION...] -- COMMAND [ARG...]\n"
    "       qzsim build DESCRIPTION... DIR\n"
    "       qzsim fs [--journal FILE] TREE MOUNTPOINT\n"
    "A DESCRIPTION is a .board file or a directory of them; without any, run uses the default set.\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

int cmdRun(std::vector<std::string_view> args)
{
    qzsim::RunOptions opts;
    opts.pciIds = QZSIM_PCI_IDS;
    size_t i = 0;
    // Only words before the first "--" are parsed here; the command's own options after it are
    // passed on untouched.
    for (; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--pci-ids" && i + 1 < args.size())
            opts.pciIds = args[++i];
        else if (args[i] == "--keep-state")
            opts.keepState = true;
        else if (args[i].starts_with("-"))
            return usage();
        else
            opts.descriptions.emplace_back(args[i]);
    }
    // No "--" was found. One with nothing behind it passes this test and is refused by
    // runSimulation.
    if (i == args.size())
        return usage();
    // The + 1 steps over the "--": for "a.board -- ls -l", i is 1 and the command becomes ls, -l.
    opts.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (opts.descriptions.empty())
        opts.descriptions.emplace_back(QZSIM_DEFAULT_BOARDS);
    return qzsim::runSimulation(opts);
}

int cmdBuild(std::vector<std::string_view> args)
{
    if (args.size() < 2)
        return usage();
    // The last argument is the output directory, the ones before it are descriptions.
    std::vector<std::string> descs(args.begin(), args.end() - 1);
    try {
        // Both calls report bad input by exception, which becomes status 1 here; usage errors
        // return 2.
        qzsim::buildTree(qzsim::loadDescriptions(descs), std::string(args.back()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzsim: %s\n", e.what());
        return 1;
    }
    return 0;
}

int cmdFs(std::vector<std::string_view> args)
{
    qzsim::FsOptions opts;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        // Whatever does not match counts as a positional, so "T M --journal" collects three words
        // and ends in the usage text.
        if (args[i] == "--journal" && i + 1 < args.size())
            opts.journal = args[++i];
        else
            rest.emplace_back(args[i]);
    }
    if (rest.size() != 2)
        return usage();
    opts.tree = rest[0];
    opts.mountpoint = rest[1];
    return qzsim::runFs(opts);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string_view cmd = argv[1];
    // argc is at least 2 here, so the range is valid and merely empty when no argument follows the
    // subcommand. The views point into argv, which outlives them.
    std::vector<std::string_view> args(argv + 2, argv + argc);
    if (cmd == "run")
        return cmdRun(args);
    if (cmd == "build")
        return cmdBuild(args);
    if (cmd == "fs")
        return cmdFs(args);
    return usage();
}
