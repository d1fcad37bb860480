// SER header and frames: opening, every stored frame of the first few, and
// the frames as the program reads them.
#include "fuzz/fuzz_input.h"
#include "sources/ser_file.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = brennic::fuzz::input_file(data, size, "in.ser");
    for (const char* endian : {"auto", "little", "big"}) {
        try {
            brennic::sources::SerFile ser(path, endian);
            for (int i = 0; i < ser.n_frames && i < 3; ++i) {
                (void)ser.get_raw_frame(i);
                (void)ser.get_frame(i);
            }
            (void)ser.info();
        } catch (const std::exception&) {
        }
    }
    return 0;
}
