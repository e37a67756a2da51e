// Starts fwloader by name through PATH, with an argument vector and no shell.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "firmware.h"
#include "output.h"

// fwloader gets exactly the arguments from "firmware" on; the moved --debug= stays behind.
int runFirmware(int argc, char **argv)
{
    std::vector<char *> args(argv + 1, argv + argc);
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        exit(1);
    }
    if (child == 0) {
        execvp("fwloader", args.data());
        perror("execvp");
        _exit(1);
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0) {
        perror("waitpid");
        exit(1);
    }
    if (WIFSIGNALED(status))
        smiPrintf("%s terminated abnormally\n", "fwloader");
    else
        smiPrintf("%s exited with status %d\n", "fwloader", WEXITSTATUS(status));
    return 0;
}
