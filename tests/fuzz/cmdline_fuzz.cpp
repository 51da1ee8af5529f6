// libFuzzer target: the response-file tokenizer over arbitrary file bytes,
// with and without backslash escapes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/cmdline.h"
#include "driver/driver.h"

// Global because an atexit handler takes no arguments.
static std::string FuzzFile;

static void RemoveFuzzFile()
{
    unlink(FuzzFile.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The initializer runs once per process; later inputs reuse the same name.
    static std::string& file = FuzzFile = [] {
        // Memory-backed where there is one: the file is rewritten per input.
        std::string name = access("/dev/shm", W_OK) == 0 ? "/dev/shm/tresyn-fuzz-XXXXXX"
                                                         : "/tmp/tresyn-fuzz-XXXXXX";
        int fd = mkstemp(name.data());
        close(fd);
        atexit(RemoveFuzzFile);
        return name;
    }();
    FILE* out = fopen(file.c_str(), "wb");
    if (!out) return 0;
    // The first byte only steers the run: bit 0 picks "@@", bit 1 reads switches first. The bytes
    // 03 61 thus give a file holding "a", read with escapes after the switch loop.
    if (size > 1) fwrite(data + 1, 1, size - 1, out);
    fclose(out);
    std::string element = (size > 0 && (data[0] & 1) ? "@@" : "@") + file;
    std::string last = "last";
    char* argv[] = {const_cast<char*>("tresyn"), element.data(), last.data(), nullptr};
    // Tokenizer state outlives a call, so each input must start afresh.
    ResetCmdLine();
    if (size > 0 && (data[0] & 2)) {
        while (GetSwitch(3, argv, SwitchOptions) > 0) {
        }
    }
    // Draining all words takes the tokenizer through the whole file and on to "last".
    while (const char* word = NextArg(3, argv))
        if (strlen(word) > RespWordMax) abort();
    return 0;
}
