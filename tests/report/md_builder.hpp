// Hand-made minidumps from the published layout, for what no tool here
// writes: other platforms' system information, and damaged or hostile
// streams.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace report_test {

// Little-endian byte writer.
struct W {
    std::vector<uint8_t> v;
    W& u8(uint64_t x) { v.push_back(static_cast<uint8_t>(x)); return *this; }
    W& u16(uint64_t x) { return u8(x).u8(x >> 8); }
    W& u32(uint64_t x) { return u16(x).u16(x >> 16); }
    W& u64(uint64_t x) { return u32(x).u32(x >> 32); }
    W& zeros(size_t n) { v.insert(v.end(), n, 0); return *this; }
    W& bytes(const std::vector<uint8_t>& b) { v.insert(v.end(), b.begin(), b.end()); return *this; }
    W& text(const std::string& s) { v.insert(v.end(), s.begin(), s.end()); return *this; }
};

// A minidump file: blobs are appended after the 32-byte header, the stream
// directory goes last and the header points at it.
struct Md {
    std::vector<uint8_t> file = std::vector<uint8_t>(32, 0);
    std::vector<std::array<uint32_t, 3>> dir;  // type, size, rva

    uint32_t blob(const std::vector<uint8_t>& b) {
        const auto rva = static_cast<uint32_t>(file.size());
        file.insert(file.end(), b.begin(), b.end());
        return rva;
    }
    // A minidump string of UTF-16 code units.
    uint32_t string(const std::u16string& s) {
        W w;
        w.u32(s.size() * 2);
        for (char16_t c : s) w.u16(c);
        return blob(w.v);
    }
    uint32_t string(const std::string& ascii) { return string(std::u16string(ascii.begin(), ascii.end())); }
    void stream(uint32_t type, const std::vector<uint8_t>& data) {
        dir.push_back({type, static_cast<uint32_t>(data.size()), blob(data)});
    }
    // The finished file; `count` overrides the header's stream count.
    std::vector<uint8_t> finish(int64_t count = -1) const {
        std::vector<uint8_t> out = file;
        W d;
        for (const auto& e : dir) d.u32(e[0]).u32(e[1]).u32(e[2]);
        const auto dir_rva = static_cast<uint32_t>(out.size());
        out.insert(out.end(), d.v.begin(), d.v.end());
        W h;
        h.text("MDMP").u32(0xA793).u32(count < 0 ? dir.size() : static_cast<uint64_t>(count)).u32(dir_rva);
        std::copy(h.v.begin(), h.v.end(), out.begin());
        return out;
    }
};

struct ThreadLayout {
    uint32_t id;
    uint64_t stack_start;
    uint32_t stack_size;
    uint32_t stack_rva;
};
inline std::vector<uint8_t> thread_list(const std::vector<ThreadLayout>& ts, int64_t count = -1) {
    W w;
    w.u32(count < 0 ? ts.size() : static_cast<uint64_t>(count));
    for (const auto& t : ts)
        w.u32(t.id).u32(0).u32(0).u32(0).u64(0).u64(t.stack_start).u32(t.stack_size).u32(t.stack_rva).u32(0).u32(0);
    return w.v;
}

struct ModuleLayout {
    uint64_t base;
    uint32_t size;
    uint32_t name_rva;
    uint32_t ver_ms, ver_ls;
};
inline std::vector<uint8_t> module_list(const std::vector<ModuleLayout>& ms) {
    W w;
    w.u32(ms.size());
    for (const auto& m : ms) {
        w.u64(m.base).u32(m.size).u32(0).u32(0).u32(m.name_rva);
        w.u32(0xFEEF04BD).u32(0x10000).u32(m.ver_ms).u32(m.ver_ls);  // fixed file info starts
        w.zeros(108 - 40);
    }
    return w.v;
}

inline std::vector<uint8_t> exception_stream(uint32_t thread, uint32_t code, uint64_t address, size_t size = 168) {
    W w;
    w.u32(thread).u32(0).u32(code).u32(0).u64(0).u64(address);
    w.v.resize(size, 0);
    return w.v;
}

inline std::vector<uint8_t> sysinfo(uint16_t arch, uint8_t cpus, uint32_t major, uint32_t minor, uint32_t build,
                                    uint32_t platform, uint32_t csd_rva, const std::string& vendor = "",
                                    size_t size = 56) {
    W w;
    w.u16(arch).u16(6).u16(0x9e0a).u8(cpus).u8(1).u32(major).u32(minor).u32(build).u32(platform).u32(csd_rva);
    w.u16(0).u16(0);
    std::string v = vendor;
    v.resize(12, '\0');
    w.text(v).zeros(12);
    w.v.resize(size, 0);
    return w.v;
}

}  // namespace report_test
