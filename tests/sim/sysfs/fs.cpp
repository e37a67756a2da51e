#define FUSE_USE_VERSION 35
#include "fs.h"

#include "failure.h"
#include "fileio.h"
#include "hooks.h"
#include "journal.h"
#include "errno_names.h"
#include "unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace qzsim {
namespace {

// sysfs reports every attribute as one page.
constexpr off_t kAttrSize = 4096;

struct FsState {
    UniqueFd root;
    UniqueFd journal;
    UniqueFd requests;
    unsigned long long answered = 0;
    std::string prefix;  // the mount point, for journal paths
};

FsState& state()
{
    return *static_cast<FsState*>(fuse_get_context()->private_data);
}

// FUSE paths start with '/'; the backing tree is addressed relative to its root fd.
std::string rel(const char* path)
{
    // The mount's root "/" has nothing after the slash and becomes ".", because the *at calls need
    // a non-empty name.
    return path[1] ? std::string(path + 1) : std::string(".");
}

// The marker counts anywhere in the path, so everything below a marked directory is hidden too.
bool hidden(const char* path)
{
    return std::string_view(path).find(kHiddenMarker) != std::string_view::npos;
}

// Binary attributes (config space) behave like plain files: real size, writes at their offset.
bool binary(const char* path)
{
    std::string_view p(path);
    std::string_view name = p.substr(p.rfind('/') + 1);
    return name == "config" || name == "rom";
}

void journal(char op, const char* path, std::string result, std::string_view bytes = {})
{
    FsState& s = state();
    // Without a journal option the descriptor stays empty and entries are dropped.
    if (!s.journal)
        return;
    JournalEntry e{op, s.prefix + (path[1] ? path : ""), std::move(result), std::string(bytes)};
    appendFile(s.journal.get(), formatJournalEntry(e));
}

// The rule failing this call of `op` ("open", "read", "write"), if any; counts the call.
std::optional<FaultRule> injected(const char *path, std::string_view op)
{
    const std::string sidecar = rel(path) + std::string(kFailSuffix);
    auto text = readFileAt(state().root.get(), sidecar);
    if (!text)
        return std::nullopt;
    std::string err;
    auto rules = parseAttrFaults(*text, &err);
    if (!rules) {
        // A typo must not look like a failure that simply did not happen.
        std::fprintf(stderr, "qzsim fs: %s: %s\n", sidecar.c_str(), err.c_str());
        return std::nullopt;
    }
    const std::string before = formatFaultRules(*rules);
    std::optional<FaultRule> hit;
    if (FaultRule *r = takeFault(*rules, op))
        hit = *r;
    if (std::string after = formatFaultRules(*rules); after != before)
        writeFileAt(state().root.get(), sidecar, after);
    return hit;
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info*)
{
    if (hidden(path))
        return -ENOENT;
    if (::fstatat(state().root.get(), rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    // The fixed size does not depend on the content: a 3-byte attribute still reports 4096, and a
    // read then returns just the 3 bytes.
    if (S_ISREG(st->st_mode) && !binary(path))
        st->st_size = kAttrSize;
    return 0;
}

int fsReadlink(const char* path, char* buf, size_t size)
{
    if (hidden(path) || size == 0)
        return -ENOENT;
    // readlink does not terminate its result, so one byte is held back for the null. A longer
    // target is cut to fit.
    ssize_t n = ::readlinkat(state().root.get(), rel(path).c_str(), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags)
{
    if (hidden(path))
        return -ENOENT;
    const int root = state().root.get();
    UniqueFd fd(::openat(root, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return -errno;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
    if (!dir)
        return -errno;
    // After fdopendir the stream owns the descriptor. Releasing it prevents a second close, and
    // the number stays usable until dir is destroyed.
    const int dirFd = fd.release();
    std::vector<std::string> names;
    while (dirent* de = ::readdir(dir.get())) {
        std::string_view name = de->d_name;
        if (name != "." && name != ".." && name.find(kHiddenMarker) == std::string_view::npos)
            names.emplace_back(name);
    }
    // A fixed order, whatever the backing file system does.
    std::sort(names.begin(), names.end());
    names.insert(names.begin(), {".", ".."});
    for (const auto& name : names) {
        struct stat st {};
        // An entry that has vanished since the listing is left out.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Offset 0 tells libfuse to buffer the whole listing, so this callback need not resume
        // part way.
        if (filler(buf, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)))
            break;
    }
    return 0;
}

int fsOpendir(const char* path, fuse_file_info*)
{
    if (hidden(path))
        return -ENOENT;
    if (auto f = injected(path, "open"))
        return -f->value;
    return 0;
}

int fsOpen(const char* path, fuse_file_info* fi)
{
    struct stat st;
    if (int rc = fsGetattr(path, &st, nullptr))
        return rc;
    if (S_ISDIR(st.st_mode))
        return -EISDIR;
    // Like kernfs: an attribute without a show or store method refuses that access, even to root.
    const int acc = fi->flags & O_ACCMODE;
    if ((acc != O_WRONLY && !(st.st_mode & S_IRUSR)) || (acc != O_RDONLY && !(st.st_mode & S_IWUSR)))
        return -EACCES;
    if (auto f = injected(path, "open"))
        return -f->value;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int fsRead(const char* path, char* buf, size_t size, off_t off, fuse_file_info*)
{
    if (auto f = injected(path, "read")) {
        journal('R', path, errnoName(f->value));
        return -f->value;
    }
    auto content = readFileAt(state().root.get(), rel(path));
    if (!content)
        return -errno;
    if (off == 0)
        journal('R', path, "ok");
    if (off >= static_cast<off_t>(content->size()))
        return 0;
    size_t n = std::min(size, content->size() - static_cast<size_t>(off));
    std::memcpy(buf, content->data() + off, n);
    return static_cast<int>(n);
}

int writeBinary(const char* path, std::string_view bytes, off_t off)
{
    UniqueFd fd(::openat(state().root.get(), rel(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    // A failed open leaves errno set and joins the same error path as a failed pwrite.
    ssize_t n = fd ? ::pwrite(fd.get(), bytes.data(), bytes.size(), off) : -1;
    if (n < 0) {
        int err = errno;
        journal('W', path, errnoName(err), bytes);
        return -err;
    }
    // Only the bytes that were really written are recorded.
    journal('W', path, "ok", bytes.substr(0, static_cast<size_t>(n)));
    return static_cast<int>(n);
}

int fsWrite(const char* path, const char* buf, size_t size, off_t off, fuse_file_info*)
{
    const std::string_view bytes(buf, size);
    if (auto f = injected(path, "write")) {
        if (!isShortWrite(*f)) {
            journal('W', path, errnoName(f->value), bytes);
            return -f->value;
        }
        const size_t n = std::min(size, shortWriteBytes(*f));
        journal('W', path, "short:" + std::to_string(n), bytes);
        return static_cast<int>(n);
    }
    if (binary(path))
        return writeBinary(path, bytes, off);
    // One write is one store: the value is replaced, never overlaid.
    std::string_view text = bytes.substr(0, bytes.find('\0'));
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    std::string stored = std::string(text) + "\n";
    const std::string relPath = rel(path);
    if (StoreHook hook = findHook(relPath)) {
        HookContext ctx{state().root.get(), relPath};
        if (int err = hook(ctx, text, stored)) {
            journal('W', path, errnoName(err), bytes);
            return -err;
        }
    }
    if (!stored.empty() && !writeFileAt(state().root.get(), relPath, stored)) {
        int err = errno;
        journal('W', path, errnoName(err), bytes);
        return -err;
    }
    journal('W', path, "ok", bytes);
    return static_cast<int>(size);
}

// O_TRUNC and truncate() mean nothing to a sysfs attribute.
int fsTruncate(const char* path, off_t, fuse_file_info*)
{
    return hidden(path) ? -ENOENT : 0;
}

int fsChmod(const char* path, mode_t mode, fuse_file_info*)
{
    if (hidden(path))
        return -ENOENT;
    return ::fchmodat(state().root.get(), rel(path).c_str(), mode, 0) ? -errno : 0;
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info*)
{
    if (hidden(path))
        return -ENOENT;
    return ::fchownat(state().root.get(), rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) ? -errno : 0;
}

// Timestamps are accepted and dropped, so tools that set them do not fail.
int fsUtimens(const char*, const timespec*, fuse_file_info*) { return 0; }
int fsCreate(const char*, mode_t, fuse_file_info*) { return -EACCES; }
int fsMknod(const char*, mode_t, dev_t) { return -EACCES; }
int fsMkdir(const char*, mode_t) { return -EPERM; }
int fsUnlink(const char*) { return -EPERM; }
int fsSymlink(const char*, const char*) { return -EPERM; }
int fsRename(const char*, const char*, unsigned) { return -EPERM; }

int fsStatfs(const char*, struct statvfs* st)
{
    *st = {};
    st->f_bsize = st->f_frsize = 4096;
    st->f_namemax = 255;
    return 0;
}

void* fsInit(fuse_conn_info*, fuse_config* cfg)
{
    cfg->use_ino = 1;  // stable inode numbers from the backing tree
    // With zero timeouts the kernel asks again for each lookup, so changes made directly in the
    // backing tree show at once.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->hard_remove = 1;
    // libfuse takes the return value as the new private data, so the pointer that state() relies
    // on must be handed back.
    return fuse_get_context()->private_data;
}

// Every request is one round trip of a program to the tree (the kernel caches nothing here).
void countRequest()
{
    FsState &s = state();
    ++s.answered;
    if (!s.requests)
        return;
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%llu\n", s.answered);
    ssize_t ignored = ::pwrite(s.requests.get(), text, size_t(n), 0); // the number only grows
    (void)ignored;
}

template <typename F>
struct Counted;
template <typename R, typename... A>
struct Counted<R (*)(A...)> {
    template <R (*Op)(A...)>
    static R call(A... a)
    {
        countRequest();
        return Op(a...);
    }
};

fuse_operations makeOps()
{
    fuse_operations ops{};
    ops.init = fsInit;
    ops.getattr = &Counted<decltype(&fsGetattr)>::call<fsGetattr>;
    ops.readlink = &Counted<decltype(&fsReadlink)>::call<fsReadlink>;
    ops.opendir = &Counted<decltype(&fsOpendir)>::call<fsOpendir>;
    ops.readdir = &Counted<decltype(&fsReaddir)>::call<fsReaddir>;
    ops.open = &Counted<decltype(&fsOpen)>::call<fsOpen>;
    ops.read = &Counted<decltype(&fsRead)>::call<fsRead>;
    ops.write = &Counted<decltype(&fsWrite)>::call<fsWrite>;
    ops.truncate = &Counted<decltype(&fsTruncate)>::call<fsTruncate>;
    ops.chmod = &Counted<decltype(&fsChmod)>::call<fsChmod>;
    ops.chown = &Counted<decltype(&fsChown)>::call<fsChown>;
    ops.utimens = &Counted<decltype(&fsUtimens)>::call<fsUtimens>;
    ops.create = &Counted<decltype(&fsCreate)>::call<fsCreate>;
    ops.mknod = &Counted<decltype(&fsMknod)>::call<fsMknod>;
    ops.mkdir = &Counted<decltype(&fsMkdir)>::call<fsMkdir>;
    ops.rmdir = &Counted<decltype(&fsUnlink)>::call<fsUnlink>;
    ops.unlink = &Counted<decltype(&fsUnlink)>::call<fsUnlink>;
    ops.symlink = &Counted<decltype(&fsSymlink)>::call<fsSymlink>;
    ops.rename = &Counted<decltype(&fsRename)>::call<fsRename>;
    ops.statfs = &Counted<decltype(&fsStatfs)>::call<fsStatfs>;
    return ops;
}

} // namespace

int runFs(const FsOptions& opts)
{
    FsState st;
    st.root.reset(::open(opts.tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!st.root) {
        std::fprintf(stderr, "qzsim fs: %s: %s\n", opts.tree.c_str(), std::strerror(errno));
        return 1;
    }
    if (!opts.journal.empty()) {
        st.journal.reset(::open(opts.journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!st.journal) {
            std::fprintf(stderr, "qzsim fs: %s: %s\n", opts.journal.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (!opts.requests.empty()) {
        st.requests.reset(::open(opts.requests.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!st.requests) {
            std::fprintf(stderr, "qzsim fs: %s: %s\n", opts.requests.c_str(), std::strerror(errno));
            return 1;
        }
    }
    st.prefix = opts.mountpoint == "/" ? "" : opts.mountpoint;

    char arg0[] = "qzsim-fs", dashO[] = "-o";
    char mountOpts[] = "allow_other,default_permissions,fsname=qzsim,subtype=qzsim";
    char* argv[] = {arg0, dashO, mountOpts, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    const fuse_operations ops = makeOps();
    fuse* f = fuse_new(&args, &ops, sizeof ops, &st);
    if (!f)
        return 1;
    int rc = 1;
    if (fuse_mount(f, opts.mountpoint.c_str()) == 0) {
        if (opts.readyFd >= 0) {
            char ok = '1';
            ssize_t ignored = ::write(opts.readyFd, &ok, 1);
            (void)ignored;
            ::close(opts.readyFd);
        }
        fuse_session* se = fuse_get_session(f);
        fuse_set_signal_handlers(se);
        rc = fuse_loop(f) < 0 ? 1 : 0;
        fuse_remove_signal_handlers(se);
        fuse_unmount(f);
    }
    fuse_destroy(f);
    return rc;
}

} // namespace qzsim
