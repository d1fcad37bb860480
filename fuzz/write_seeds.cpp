// Writes a few small valid inputs per fuzz target into <folder>/<target>/,
// the starting corpora of scripts/fuzz.
#include "core/json.h"
#include "fuzz/seed_keys.h"
#include "sources/formats.h"
#include "sources/npy.h"
#include "sources/session_file.h"
#include "tests/sources/file_fixtures.h"
#include "tests/sources/hostile_images.h"
#include "tests/sources/raw_fixture.h"
#include "tests/support/ser_writer.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <utility>

namespace fs = std::filesystem;
using namespace brennic;

namespace {

fs::path g_root;

using test::encoded;

void seed(const std::string& target, const std::string& name, const std::string& bytes)
{
    fs::create_directories(g_root / target);
    test::write_bytes((g_root / target / name).string(), bytes);
}

void ser_seeds()
{
    for (const int colour : {0, 8, 100}) {
        testsupport::SerHeader h;
        h.color_id = colour;
        h.width = 6;
        h.height = 4;
        h.depth = colour == 8 ? 16 : 8;
        h.frame_count = 2;
        h.observer = "Obs";
        const int type = colour == 100 ? CV_8UC3 : (h.depth == 16 ? CV_16UC1 : CV_8UC1);
        const std::string path = (g_root / "tmp.ser").string();
        testsupport::write_ser(path, h, {cv::Mat(4, 6, type, cv::Scalar::all(7)), cv::Mat(4, 6, type, cv::Scalar::all(9))});
        seed("fuzz_ser", "colour" + std::to_string(colour), test::read_bytes(path));
        fs::remove(path);
    }
}

void fits_seeds()
{
    using test::fits_card;
    for (const int bitpix : {8, 16, -32}) {
        const int bytes = std::abs(bitpix) / 8;
        std::vector<std::string> cards = {fits_card("SIMPLE", "T"), fits_card("BITPIX", std::to_string(bitpix)),
                                          fits_card("NAXIS", "2"), fits_card("NAXIS1", "3"), fits_card("NAXIS2", "2")};
        if (bitpix == 16)
            cards.push_back(fits_card("BZERO", "32768"));
        seed("fuzz_fits", "bitpix" + std::to_string(bitpix), test::fits_file(cards, std::string(6 * bytes, '\x11')));
    }
}

void exif_seeds()
{
    const test::Endian e;
    const test::TiffIfd ifd0 = {test::long_entry(256, e, 4), test::TiffEntry{34665, 4, 1, {}, 1, -1}};
    const test::TiffIfd exif = {test::TiffEntry{33434, 5, 1, e.rational(1, 250)}, test::short_entry(34855, e, 200),
                                test::ascii_entry(36867, "2025:03:29 11:02:03")};
    const std::string tiff = test::build_tiff(e, {ifd0, exif});
    seed("fuzz_exif", "tiff", tiff);
    seed("fuzz_exif", "jpeg", test::jpeg_with_exif(tiff));
}

void npy_and_session_seeds()
{
    const cv::Mat grey(3, 4, CV_32FC1, cv::Scalar(0.5));
    const cv::Mat colour(2, 3, CV_32FC3, cv::Scalar(0.1, 0.2, 0.3));
    seed("fuzz_npy", "grey", sources::npy_encode_f4(grey));
    seed("fuzz_npy", "colour", sources::npy_encode_f4(colour));
    const std::string path = (g_root / "tmp.qelvor").string();
    Json meta = Json::object();
    meta["format"] = sources::SESSION_FORMAT;
    meta["version"] = 1;
    meta["sliders"] = Json{{"gamma", 1.2}, {"nan", std::nan("")}};
    sources::write_session_file(path, meta, {{"stack", colour}, {"prom_src", grey}});
    seed("fuzz_session", "session", test::read_bytes(path));
    fs::remove(path);
    seed("fuzz_json", "meta", dump_json(meta, 1));
    seed("fuzz_json", "nested", "{\"a\": [1, 2.5, -Infinity, {\"b\": \"ñ\"}], \"c\": null, \"d\": true}");
}

// One small file per still-image format the decoder admits.
void image_seeds()
{
    cv::Mat m(33, 35, CV_8UC3);
    cv::randu(m, 0, 255);
    cv::Mat grey, light;
    cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
    m.convertTo(light, CV_32FC3, 1.0 / 64.0);
    const std::pair<std::string, cv::Mat> files[] = {
        {".png", m},   {".tif", m},  {".jpg", m},  {".bmp", m},   {".ppm", m},    {".pgm", grey},
        {".pam", m},   {".ras", m},  {".webp", m}, {".jp2", m},   {".pfm", light}, {".hdr", light},
        {".exr", light},
    };
    for (const auto& [ext, img] : files)
        for (const char* target : {"fuzz_image_probe", "fuzz_image_decode"})
            seed(target, "image" + ext, encoded(ext, img));
    // TIFF compressions the reader refuses by name.
    cv::Mat m16;
    m.convertTo(m16, CV_16U, 256.0);
    for (const int code : {50000, 34887, 34925})
        for (const char* target : {"fuzz_image_probe", "fuzz_image_decode"})
            seed(target, "tiff_compression_" + std::to_string(code), encoded(".tif", m16, {cv::IMWRITE_TIFF_COMPRESSION, code}));
    // Headers built to be read otherwise than by their decoder, and the
    // small files they were bent from.
    for (const test::Misread& m : test::misread_headers()) {
        std::string name = m.name;
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        for (const char* target : {"fuzz_image_probe", "fuzz_image_decode"}) {
            seed(target, "misread_" + name, m.bent);
            seed(target, "misread_" + name + "_valid", m.valid);
        }
    }
}

// Real keys of each kind libssh opens, and two in one file, as a check
// reading every block must handle.
void key_seeds()
{
    for (const auto& [name, text] : fuzz::SEED_KEYS)
        seed("fuzz_key_file", std::string(name), std::string(text));
    seed("fuzz_key_file", "openssh_and_pkcs8",
         std::string(fuzz::SEED_KEYS[1].second) + std::string(fuzz::SEED_KEYS[3].second));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "uso: write_seeds CARPETA\n";
        return 2;
    }
    g_root = argv[1];
    fs::create_directories(g_root);
    ser_seeds();
    fits_seeds();
    exif_seeds();
    npy_and_session_seeds();
    image_seeds();
    key_seeds();
    seed("fuzz_raw", "tiny.dng", test::tiny_dng(16, 12, 4000));
    return 0;
}
