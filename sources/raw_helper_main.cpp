// The helper that develops one camera RAW file: bytes on standard input, the
// developed samples on standard output. Only this process ever runs LibRaw,
// so a file that crashes it ends nothing but the helper.
#include "sources/raw_reader.h"

int main()
{
    return brennic::sources::raw_helper_main(0, 1);
}
