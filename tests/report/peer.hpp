// What Breakpad's minidump_dump printed about a dump (the fixture keeps its
// output beside each dump), read into the fields the report uses.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace report_test {

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Peer {
    struct T {
        uint32_t id;
        uint64_t start;
        std::string stack_hex;
    };
    struct M {
        uint64_t base, size;
        std::string name;
    };
    std::vector<T> threads;
    std::vector<M> modules;
    uint32_t exc_thread = 0, exc_code = 0;
    uint64_t exc_address = 0;
    uint32_t arch = 0, cpus = 0, platform = 0;
    uint32_t major = 0, minor = 0, build = 0;
    uint32_t vendor[3] = {};
    bool vendor_valid = false;
    std::string csd;
};

inline uint64_t num(const std::string& s) {
    if (s.rfind("0x", 0) == 0) return std::stoull(s.substr(2), nullptr, 16);
    return static_cast<uint64_t>(std::stoll(s));
}

inline Peer read_peer(const std::string& path) {
    std::ifstream f(path);
    Peer p;
    std::string line, section;
    bool next_is_stack = false;
    while (std::getline(f, line)) {
        // Field lines: "  key   = value ..." or "  (key)   = "text"".
        std::string key, value;
        const size_t eq = line.find(" = ");
        if (line.rfind("  ", 0) == 0 && eq != std::string::npos) {
            key = line.substr(2, line.find(' ', 2) - 2);
            value = line.substr(eq + 3);
        }
        if (next_is_stack) {
            next_is_stack = false;
            if (line.rfind("0x", 0) == 0) p.threads.back().stack_hex = line.substr(2);
            continue;
        }
        if (line == "MDRawThread") section = "thread", p.threads.push_back({});
        else if (line == "MDRawModule") section = "module", p.modules.push_back({});
        else if (line == "MDException") section = "exception";
        else if (line == "MDRawSystemInfo") section = "sys";
        else if (line == "Stack") next_is_stack = !p.threads.empty();
        else if (line.empty() || line[0] != ' ') section = "";
        else if (key.size() > 2 && key.front() == '(' && value.size() >= 2 && value.front() == '"') {
            const std::string text = value.substr(1, value.size() - 2);
            if (section == "module" && key == "(code_file)") p.modules.back().name = text;
            if (section == "sys" && key == "(csd_version)") p.csd = text;
        } else if (!key.empty()) {
            const std::string k = key, v = value.substr(0, value.find(' '));
            if (section == "thread" && k == "thread_id") p.threads.back().id = num(v);
            if (section == "thread" && k == "stack.start_of_memory_range") p.threads.back().start = num(v);
            if (section == "module" && k == "base_of_image") p.modules.back().base = num(v);
            if (section == "module" && k == "size_of_image") p.modules.back().size = num(v);
            if (section == "exception" && k == "thread_id") p.exc_thread = num(v);
            if (section == "exception" && k == "exception_record.exception_code") p.exc_code = num(v);
            if (section == "exception" && k == "exception_record.exception_address") p.exc_address = num(v);
            if (section == "sys" && k == "processor_architecture") p.arch = num(v);
            if (section == "sys" && k == "number_of_processors") p.cpus = num(v);
            if (section == "sys" && k == "platform_id") p.platform = num(v);
            if (section == "sys" && k == "major_version") p.major = static_cast<uint32_t>(num(v));
            if (section == "sys" && k == "minor_version") p.minor = static_cast<uint32_t>(num(v));
            if (section == "sys" && k == "build_number") p.build = static_cast<uint32_t>(num(v));
            for (int i = 0; i < 3; ++i)
                if (section == "sys" && k == "cpu.x86_cpu_info.vendor_id[" + std::to_string(i) + "]") {
                    p.vendor[i] = static_cast<uint32_t>(num(v));
                    p.vendor_valid = true;
                }
        }
    }
    return p;
}

inline std::string hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) s += d[x >> 4], s += d[x & 15];
    return s;
}

}  // namespace report_test
