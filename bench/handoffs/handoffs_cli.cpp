// kestrova_bench_handoffs_cli shrink <picture file>
// The picture shrink as a process, as ImageMagick's convert runs: read the file, decode it row by
// row into the triangle shrink, drop alpha, encode JPEG quality 85 and base64, and print the
// reply the page gets (one JSON line). Links only the picture hand-offs.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "desktop/handoffs/picture.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "shrink") {
        std::fputs("usage: kestrova_bench_handoffs_cli shrink <picture file>\n", stderr);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto reply = kestrova::desktop::shrink_image_bytes(bytes);
    if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().c_str());
        return 1;
    }
    const std::string text = reply->dump();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
