// The exec step of a test's child process: the program with its arguments, optionally as nobody.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace qztest {

[[noreturn]] inline void execProgram(const std::string &program, const std::vector<std::string> &args,
                                     bool asNobody = false)
{
    std::vector<std::string> full;
    if (asNobody)
        full = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    full.push_back(program);
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : full)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

} // namespace qztest
