// Still images through the signature check into the image library's
// decoders: whatever the bytes, an image or no result, never a crash.
#include "sources/image_io.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<uchar> bytes(data, data + size);
    try {
        (void)brennic::sources::decode_image_bytes(bytes);
    } catch (const cv::Exception&) {
        // A refusal the decoder raised outside imdecode's own guard.
    }
    return 0;
}
