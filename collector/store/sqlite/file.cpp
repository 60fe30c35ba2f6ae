// The SQLite store's file: still the one at its path, on a file system with room, its freed
// pages given back, and a consistent copy of it made while the service runs.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "logs/log.h"
#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {

namespace {

// Each connection to the file (the writer, the dashboard's readers, retention's) finds out on
// its own; the log says it once for the file.
void logMoved(const std::string& path) {
    static std::mutex lock;
    static std::set<std::string> told;
    const std::lock_guard<std::mutex> guard(lock);
    if (told.insert(path).second)
        logError("the database file " + path +
                 " was deleted or replaced while the service ran: reports are refused until "
                 "the collector is restarted");
}

}  // namespace

// Whether the file open is still the one at the path: a report committed to a file that was
// deleted or replaced would be answered 200 and be gone at the next start.
bool stillThere(Db& d, std::string& error) {
    int moved = 0;
    if (!d.moved &&
        sqlite3_file_control(d.db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
        d.moved = true;
        logMoved(d.path);
    }
    if (d.moved) error = "the database file " + d.path + " is no longer there";
    return !d.moved;
}

// Whether the file system holding the database keeps the free space it must: a disk filled to
// the last block fails every school's report, and the reports that filled it are there.
bool roomLeft(Db& d, std::string& error) {
    if (d.minFreeDisk <= 0) return true;
    struct statvfs fs {};
    if (statvfs(d.path.c_str(), &fs) != 0) return true;  // the write itself will tell
    const long long free =
        static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
    const bool low = free < d.minFreeDisk;
    if (low != d.low)
        logError(low ? "the file system of " + d.path + " has " + std::to_string(free >> 20) +
                           " MiB free, less than --min-free-disk: reports are refused"
                     : "the file system of " + d.path + " has room again: reports are taken");
    d.low = low;
    if (low) error = "too little free space for the database";
    return !low;
}

// Gives the pages that deleted reports freed back to the file system, a few at a time, each
// step its own short transaction (a file made before auto_vacuum was set keeps its size).
void reclaimSpace(Db& d) {
    for (;;) {
        const std::lock_guard<std::mutex> guard(d.lock);
        Query mode(d.db, "PRAGMA auto_vacuum");
        Query free(d.db, "PRAGMA freelist_count");
        if (!mode.step() || mode.number(0) != 2 || !free.step() || free.number(0) == 0) return;
        if (sqlite3_exec(d.db, "PRAGMA incremental_vacuum(512)", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            return;
    }
}

// The whole file copied in one step, so in one read transaction: a consistent copy of one
// moment, while the service goes on writing beside it (WAL lets a reader and the writer run
// together). The copy is made new, never over a file that is there.
bool backup(const std::string& path, const std::string& destination, std::string& error) {
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? destination + " is there already: a backup never overwrites"
                                : "cannot make " + destination + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    sqlite3 *from = nullptr, *to = nullptr;
    bool copied = false;
    if (sqlite3_open_v2(path.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = "cannot open " + path + ": " + sqlite3_errmsg(from);
    } else if (sqlite3_open_v2(destination.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr) !=
               SQLITE_OK) {
        error = "cannot open " + destination + ": " + sqlite3_errmsg(to);
    } else {
        sqlite3_busy_timeout(from, 10'000);
        sqlite3_backup* copy = sqlite3_backup_init(to, "main", from, "main");
        const int rc = copy ? sqlite3_backup_step(copy, -1) : SQLITE_ERROR;
        sqlite3_backup_finish(copy);
        copied = rc == SQLITE_DONE;
        if (!copied) error = "cannot copy " + path + ": " + sqlite3_errmsg(to);
    }
    sqlite3_close(from);
    sqlite3_close(to);
    if (!copied) ::unlink(destination.c_str());
    return copied;
}

}  // namespace netcheck::collector::sqlite
