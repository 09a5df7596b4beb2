// StrToInt against an independent model of its grammar: the same value for
// every text the model accepts, EConvertError with the exact message for
// every other text, and IntToStr's text reads back as the same value.
#include "components/conversions.h"
#include "components/exceptions.h"
#include "int_model.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Mismatch(const std::string& text, const std::string& what)
{
    std::fprintf(stderr, "StrToInt(\"%s\") (%zu bytes): %s\n", text.c_str(), text.size(), what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<std::int32_t> expected = model::ReadInt(text);
    try {
        std::int32_t value = StrToInt(text);
        if (!expected) Mismatch(text, "accepted as " + std::to_string(value) + ", the model refuses it");
        if (value != *expected)
            Mismatch(text, "read as " + std::to_string(value) + ", the model reads " + std::to_string(*expected));
        if (StrToInt(IntToStr(value)) != value) Mismatch(text, "IntToStr does not read back");
    } catch (const EConvertError& error) {
        if (expected) Mismatch(text, "refused, the model reads " + std::to_string(*expected));
        if (error.Message != model::NotAnInteger(text)) Mismatch(text, "message \"" + error.Message + "\"");
    }
    return 0;
}
