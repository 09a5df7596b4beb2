// Receiver::MessageText against its rule: the first count bytes of the
// receive buffer, up to the first zero byte among them; nothing for a count
// of zero or a failed receive (-1). The buffer is exactly as long as the
// bytes received and has no terminator, so a read past count shows up under
// AddressSanitizer.
#include "receiver_window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    if (size < 1) return 0;
    // The first byte picks the count: -1 (a failed receive), or how many of
    // the remaining bytes were received (at most 256, as harbor reads).
    std::size_t available = std::min<std::size_t>(size - 1, 256);
    int count = data[0] == 0xFF ? -1 : static_cast<int>(data[0] % (available + 1));
    std::size_t received = count > 0 ? static_cast<std::size_t>(count) : 0;
    auto buffer = std::make_unique<char[]>(received ? received : 1);
    std::memcpy(buffer.get(), data + 1, received);

    std::string expected;
    for (std::size_t i = 0; i < received && buffer[i] != '\0'; ++i) expected += buffer[i];

    std::string text = Receiver::MessageText(buffer.get(), count);
    if (text != expected) {
        std::fprintf(stderr, "MessageText(count %d): %zu bytes, expected %zu\n", count, text.size(), expected.size());
        std::abort();
    }
    return 0;
}
