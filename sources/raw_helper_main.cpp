// The helper that develops one camera RAW file: bytes on standard input, the
// developed samples on standard output. Only this program links LibRaw, so
// the main program starts without it, and a file that crashes LibRaw ends
// nothing but the helper.
#include "sources/child_process.h"
#include "sources/raw_protocol.h"

#include <libraw/libraw.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using brennic::sources::write_fully;
using Header = brennic::sources::raw_protocol::Header;

// No compression packs more than a few pixels into one byte of the file.
constexpr std::uint64_t MAX_PIXELS_PER_BYTE = 64;

struct ImageFree {
    void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};

void send(const Header& head, const void* data = nullptr, std::size_t size = 0)
{
    if (write_fully(1, &head, sizeof head) && size > 0)
        (void)write_fully(1, data, size);
}

void refuse(int rc)
{
    Header head;
    head.rc = rc == LIBRAW_SUCCESS ? LIBRAW_UNSPECIFIED_ERROR : rc;
    const char* text = libraw_strerror(head.rc);
    send(head, text, std::min(std::strlen(text), brennic::sources::raw_protocol::MAX_ERROR_TEXT));
}

bool read_input(std::vector<char>& bytes)
{
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (bytes.size() + static_cast<std::size_t>(n) > brennic::sources::raw_protocol::MAX_INPUT_BYTES)
            return false;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

// Linear 16-bit, camera white balance, highlights clipped, no
// auto-brightening, gamma 1.
void develop(std::vector<char>& bytes)
{
    if (bytes.empty())
        return refuse(LIBRAW_FILE_UNSUPPORTED);
    auto raw = std::make_unique<LibRaw>();
    auto& p = raw->imgdata.params;
    p.gamm[0] = 1.0;
    p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    p.output_bps = 16;
    p.use_camera_wb = 1;
    p.highlight = 0;  // clip

    int rc = raw->open_buffer(bytes.data(), bytes.size());
    // A crafted header must not make LibRaw allocate far more than the file
    // could hold.
    if (rc == LIBRAW_SUCCESS) {
        const auto& s = raw->imgdata.sizes;
        const std::uint64_t pixels = std::uint64_t{s.raw_width} * s.raw_height;
        if (pixels > brennic::sources::MAX_IMAGE_PIXELS || pixels > MAX_PIXELS_PER_BYTE * bytes.size())
            rc = LIBRAW_FILE_UNSUPPORTED;
    }
    if (rc == LIBRAW_SUCCESS)
        rc = raw->unpack();
    if (rc == LIBRAW_SUCCESS)
        rc = raw->dcraw_process();
    if (rc != LIBRAW_SUCCESS)
        return refuse(rc);
    int err = LIBRAW_SUCCESS;
    std::unique_ptr<libraw_processed_image_t, ImageFree> img(raw->dcraw_make_mem_image(&err));
    if (!img || err != LIBRAW_SUCCESS)
        return refuse(err);
    const std::size_t need =
        std::size_t(img->height) * std::size_t(img->width) * std::size_t(img->colors) * 2;
    if (img->type != LIBRAW_IMAGE_BITMAP || img->bits != 16 || img->data_size < need)
        return refuse(LIBRAW_UNSPECIFIED_ERROR);
    Header head;
    head.height = img->height;
    head.width = img->width;
    head.colors = img->colors;
    send(head, img->data, need);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], brennic::sources::raw_protocol::CHECK_ARG) == 0)
        return 0;
    std::vector<char> bytes;
    if (!read_input(bytes))
        return 1;
    develop(bytes);
    return 0;
}
