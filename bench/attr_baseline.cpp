// Baseline for the report benchmarks: reads each attribute of a list in its order, once per line
// (open, one read of a page, close), the least any report over those attributes can do.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH-LIST\n", argv[0]);
        return 2;
    }
    std::ifstream list(argv[1]);
    std::string path;
    char page[4096];
    int failures = 0;
    while (std::getline(list, path)) {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || read(fd, page, sizeof page) < 0)
            ++failures;
        if (fd >= 0)
            close(fd);
    }
    return failures ? 1 : 0;
}
