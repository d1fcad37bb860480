// Stand-in for the still-image reader while sources/image_io.cpp is not in
// this tree; built only then (see CMakeLists.txt), so the masters can be
// loaded in tests. It follows the reader's rules for the files the tests use.
#include "core/errors.h"
#include "sources/fits_reader.h"
#include "sources/formats.h"
#include "sources/raw_reader.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <limits>

namespace brennic::sources {

cv::Mat read_image_float(const std::string& path)
{
    if (has_ext(path, FITS_EXT))
        return read_fits(path);
    if (has_ext(path, RAW_EXT))
        return read_raw(path);
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    cv::Mat img = bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    if (img.empty())
        throw UserError("No se ha podido leer la imagen: " + std::filesystem::path(path).filename().string());
    if (img.channels() == 4)
        cv::cvtColor(img, img, cv::COLOR_BGRA2BGR);
    cv::Mat f;
    const double scale = img.depth() == CV_8U ? 1.0 / 255 : img.depth() == CV_16U ? 1.0 / 65535 : 1.0;
    img.convertTo(f, CV_MAKETYPE(CV_32F, img.channels()), scale);
    cv::patchNaNs(f, 0.0);
    if (f.channels() == 3) {
        std::vector<cv::Mat> ch;
        cv::split(f, ch);
        if (cv::countNonZero(ch[0] != ch[1]) == 0 && cv::countNonZero(ch[0] != ch[2]) == 0)
            return ch[0];
    }
    return f;
}

}  // namespace brennic::sources
