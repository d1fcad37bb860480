#include "sources/session_file.h"

#include "core/atomic_file.h"
#include "core/text.h"
#include "sources/formats.h"
#include "sources/npy.h"
#include "sources/zip_archive.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace brennic::sources {

namespace {

constexpr long long MAX_VERSION = 1;

// The version as a whole number: numbers truncate toward zero, a text of
// decimal digits is read as that number, true and false are 1 and 0.
// Anything else is a damaged session.
bool version_too_new(const Json& meta)
{
    const auto it = meta.find("version");
    if (it == meta.end())
        return false;
    const Json& v = *it;
    if (v.is_boolean())
        return (v.get<bool>() ? 1 : 0) > MAX_VERSION;
    if (v.is_number_integer())
        return v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_VERSION)
                                      : v.get<std::int64_t>() > MAX_VERSION;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d))
            throw SessionError("versión no entera");
        return std::trunc(d) > static_cast<double>(MAX_VERSION);
    }
    if (v.is_string()) {
        const std::string s(trim(v.get<std::string>()));
        std::string_view digits(s);
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
            digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
            throw SessionError("versión no entera: " + s);
        // Any count of digits: a very long positive number is simply newer.
        if (s.front() == '-')
            return false;
        const auto nz = digits.find_first_not_of('0');
        if (nz == std::string_view::npos)
            return false;
        const std::string_view n = digits.substr(nz);
        return n.size() > 18 || std::stoll(std::string(n)) > MAX_VERSION;
    }
    throw SessionError("versión no entera");
}

Json parse_meta(const std::vector<unsigned char>& bytes)
{
    try {
        // The parser rejects bytes that are not UTF-8.
        return parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception& e) {
        throw SessionError(std::string("session.json: ") + e.what());
    }
}

// The arrays of a session the window reads; other entries are ignored.
const std::array<std::string, 3> SESSION_ARRAYS = {"stack", "prom_src", "stack_cover"};
constexpr std::int64_t MAX_SIDE = std::int64_t{1} << 20;
// Longest NPY header read before deciding on an entry; the writer's are 128
// bytes.
constexpr std::size_t MAX_NPY_HEAD = 1 << 16;
// Stack and prominence layer at the pixel cap in float32 colour, and a grey
// mosaic coverage of the same size.
constexpr std::uint64_t SESSION_MAX_ARRAY_BYTES = (2 * 3 + 1) * MAX_IMAGE_PIXELS * 4;

// The entry's size once its NPY header announced H x W or H x W x 3 with
// sides up to 2^20, at most MAX_IMAGE_PIXELS, and data that fill the entry.
std::uint64_t checked_entry_size(const ZipReader& zip, std::int64_t index)
{
    const std::uint64_t size = zip.entry_size(index);
    const NpyInfo info = npy_peek(zip.read_head(index, MAX_NPY_HEAD));
    const auto& sh = info.shape;
    const bool image_shape = (sh.size() == 2 || (sh.size() == 3 && sh[2] == 3))
        && std::all_of(sh.begin(), sh.begin() + 2, [](std::int64_t d) { return d >= 1 && d <= MAX_SIDE; });
    if (!image_shape || static_cast<std::uint64_t>(sh[0]) * static_cast<std::uint64_t>(sh[1]) > MAX_IMAGE_PIXELS)
        throw NpyError("NPY: forma de imagen no admitida");
    if (info.header_size + info.data_size != size)
        throw NpyError("NPY: la forma no coincide con los datos");
    return size;
}

SessionData read_archive(const ZipReader& zip)
{
    const std::int64_t meta_index = zip.find("session.json");
    if (meta_index < 0)
        throw UserError(SESSION_NOT_SESSION);
    SessionData data;
    try {
        data.meta = parse_meta(zip.read(meta_index));
    } catch (const ZipEntryError& e) {
        throw SessionError(e.what());
    }
    if (!data.meta.is_object())
        throw SessionError("session.json no es un objeto");
    const auto fmt = data.meta.find("format");
    if (fmt == data.meta.end() || !fmt->is_string() || fmt->get<std::string>() != SESSION_FORMAT)
        throw UserError(SESSION_NOT_SESSION);
    if (version_too_new(data.meta))
        throw UserError(SESSION_TOO_NEW);

    // Only the arrays the window uses are inflated, each the last entry of
    // its name, and only after its NPY header showed a plausible image whose
    // data fill the entry exactly: a small file cannot make the reader hold
    // more than a real stack needs.
    std::vector<std::pair<std::string, std::int64_t>> wanted;
    for (const std::string& key : SESSION_ARRAYS) {
        std::int64_t last = -1;
        for (std::int64_t i = 0; i < zip.size(); ++i)
            if (zip.name(i) == key + ".npy")
                last = i;
        if (last >= 0)
            wanted.emplace_back(key, last);
    }
    std::uint64_t total = 0;
    for (const auto& [key, index] : wanted) {
        const std::string name = key + ".npy";
        try {
            total += checked_entry_size(zip, index);
        } catch (const ZipEntryError& e) {
            throw SessionError(e.what());
        } catch (const NpyError& e) {
            throw SessionError(name + ": " + e.what());
        }
    }
    if (total > SESSION_MAX_ARRAY_BYTES)
        throw SessionError("las matrices ocupan más de lo que puede necesitar una sesión");
    for (const auto& [key, index] : wanted) {
        const std::string name = key + ".npy";
        try {
            const std::vector<unsigned char> bytes = zip.read(index);
            data.arrays[key] = npy_decode(bytes);
        } catch (const ZipEntryError& e) {
            throw SessionError(e.what());
        } catch (const NpyError& e) {
            throw SessionError(name + ": " + e.what());
        } catch (const cv::Exception& e) {
            throw SessionError(name + ": " + e.what());
        } catch (const std::bad_alloc&) {
            throw SessionError(name + ": sin memoria");
        }
    }
    return data;
}

// What a killed save of earlier versions left: "NAME.tmp", or the zip
// library's own "NAME.tmp.XXXXXX" that it renamed onto it when complete.
// A user may keep a copy or any file under such a name, so only an archive
// cut off midway (or an empty file) goes.
void remove_earlier_session_leftovers(const std::string& path)
{
    const std::filesystem::path p(path);
    const std::string name = p.filename().string(), own = name + ".tmp";
    remove_stale_leftovers(p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path(), name,
                           [&own](const std::filesystem::path& file) {
                               const std::string n = file.filename().string();
                               const bool named = n == own
                                                  || (n.size() == own.size() + 7 && n.starts_with(own)
                                                      && n[own.size()] == '.');
                               return named && shows_cut_off_write(file);
                           });
}

}  // namespace

SessionData read_session_file(const std::string& path)
{
    SessionData data;
    {
        std::unique_ptr<ZipReader> zip;
        try {
            zip = std::make_unique<ZipReader>(path);
        } catch (const NotZipError&) {
            throw UserError(SESSION_NOT_SESSION);
        }
        data = read_archive(*zip);
    }
    if (!data.arrays.contains("stack"))
        throw UserError(SESSION_NO_STACK);
    return data;
}

void write_session_file(const std::string& path, const Json& meta, const SessionArrays& arrays)
{
    remove_earlier_session_leftovers(path);
    replace_file_with(path, [&](const std::string& tmp, int) {
        ZipWriter zip(tmp);
        zip.add("session.json", dump_json(meta, 1));
        for (const auto& [name, arr] : arrays) {
            if (arr.empty())
                continue;
            // Contiguous float32 is streamed as it is; anything else is
            // converted once.
            cv::Mat f = arr;
            if (f.depth() != CV_32F || !f.isContinuous()) {
                cv::Mat conv;
                arr.convertTo(conv, CV_MAKETYPE(CV_32F, arr.channels()));
                f = conv.isContinuous() ? conv : conv.clone();
            }
            zip.add_stream(name + ".npy", npy_header_f4(npy_shape(f)), f);
        }
        zip.close();
    });
}

Json _jsonable(const cv::Mat& m)
{
    const std::vector<std::int64_t> shape = npy_shape(m);
    cv::Mat flat = m.isContinuous() ? m : m.clone();
    cv::Mat d;
    const bool integral = m.depth() != CV_32F && m.depth() != CV_64F && m.depth() != CV_16F;
    flat.convertTo(d, CV_MAKETYPE(CV_64F, m.channels()));
    const double* v = d.ptr<double>();
    std::size_t pos = 0;
    auto build = [&](auto&& self, std::size_t dim) -> Json {
        Json out = Json::array();
        if (shape.empty()) {
            return integral ? Json(static_cast<std::int64_t>(v[0])) : Json(v[0]);
        }
        for (std::int64_t i = 0; i < shape[dim]; ++i) {
            if (dim + 1 == shape.size()) {
                const double x = v[pos++];
                out.push_back(integral ? Json(static_cast<std::int64_t>(x)) : Json(x));
            } else {
                out.push_back(self(self, dim + 1));
            }
        }
        return out;
    };
    if (m.empty())
        return Json::array();
    return build(build, 0);
}

}  // namespace brennic::sources
