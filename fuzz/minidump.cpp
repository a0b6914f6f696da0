// Fuzz harness: the report program's minidump reader and the report text
// built from whatever it read. Links quorlin_report_core.
#include "quorlin-report/minidump.hpp"
#include "quorlin-report/report_text.hpp"

#include <cstddef>
#include <cstdint>

int fuzz_one(const uint8_t* data, size_t size) {
    using namespace quorlin_report;
    const Minidump md = Minidump::parse({data, size});
    static const Opts o = [] {
        Opts x;
        x.product.assign("fuzz");
        x.mail.assign("mail");
        x.dump.emplace("f.dmp");
        return x;
    }();
    const std::string text = compose_report(o, &md, false, Machine{"os", "cpu", 1});
    return text.empty() ? 1 : 0;
}
