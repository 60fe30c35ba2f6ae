// The bodies the WinHTTP backend reads: the public address's as far as its first JSON value,
// the upload's error text up to its bound, each decoded from gzip as it arrives where WinHTTP
// does not decode it itself.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

#include "platform/https_rules.h"
#include "text/json_scan.h"

namespace netcheck {

// A gzip stream decoded piece by piece as it arrives. Each decoded piece goes to `take`,
// which answers whether it wants more; a stream that breaks keeps what came before the fault.
struct GunzipStream {
    z_stream z{};
    bool started = false;
    bool ended = false;   // the stream ended well; nothing after it is looked at
    bool broken = false;  // the stream broke, or could not be begun

    GunzipStream() = default;
    GunzipStream(const GunzipStream&) = delete;
    GunzipStream& operator=(const GunzipStream&) = delete;
    ~GunzipStream() {
        if (started) inflateEnd(&z);
    }

    template <class Take>
    void feed(const char* data, std::size_t n, Take take) {
        if (ended || broken) return;
        if (!started) {
            if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
                broken = true;
                return;
            }
            started = true;
        }
        char out[16 * 1024];
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(n);
        for (;;) {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            const int rc = inflate(&z, Z_NO_FLUSH);
            const bool more = take(out, sizeof out - z.avail_out);
            if (rc == Z_STREAM_END) {
                ended = true;
                return;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                broken = true;
                return;
            }
            if (!more || (z.avail_in == 0 && z.avail_out != 0)) return;
        }
    }
};

// The GET's body as far as its first JSON value, decoded from gzip on the way where WinHTTP
// does not decode it itself. Holds no more than the value's bound, whatever arrives.
struct FirstValueReader {
    FirstValueScan scan;
    std::string body;
    bool gzip = false;
    GunzipStream gunzip;

    bool valueOpen() const { return scan.state == FirstValueState::needMore; }
    bool done() const { return !valueOpen() || gunzip.ended || gunzip.broken; }
    // The gzip stream broke before the value ended.
    bool broken() const { return gunzip.broken && valueOpen(); }

    bool takeDecoded(const char* data, std::size_t n) {
        const std::size_t before = scan.seen;
        scanFirstValue(scan, {data, n});
        const std::size_t upTo = scan.state == FirstValueState::complete ? scan.end : scan.seen;
        body.append(data, upTo - before);
        return valueOpen();
    }

    // One piece of the body as it came.
    void take(const char* data, std::size_t n) {
        if (!gzip) {
            takeDecoded(data, n);
            return;
        }
        gunzip.feed(data, n, [&](const char* out, std::size_t m) { return takeDecoded(out, m); });
    }
};

// The POST's error text, decoded from gzip on the way where WinHTTP does not decode it itself,
// kept up to its bound and dropped beyond it.
struct ErrorTextReader {
    KeptText kept;
    bool gzip = false;
    GunzipStream gunzip;

    void take(const char* data, std::size_t n) {
        if (kept.full) return;
        if (!gzip) {
            kept.take({data, n});
            return;
        }
        gunzip.feed(data, n, [&](const char* out, std::size_t m) {
            kept.take({out, m});
            return !kept.full;
        });
    }
};

}  // namespace netcheck
