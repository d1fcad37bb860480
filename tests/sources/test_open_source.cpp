/*
 * Checks which reader open_source returns for a path, by casting the result to the concrete type,
 * and which error reaches the caller when that reader refuses. Files and folders are first made in
 * a temporary directory, so content on disk counts as well as names.
 */
#include "fixtures.h"

#include "core/errors.h"
#include "sources/image_io.h"
#include "sources/image_sequence.h"
#include "sources/open_source.h"
#include "sources/ser_file.h"
#include "sources/video_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace brennic::sources {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::message_of;

TEST(OpenSource, FolderFirst_ThenVideoThenSer)
{
    TempDir dir;
    // The folder carries a video extension on purpose: being a folder has to win over the
    // extension. It needs one image, since a folder without any is refused.
    fs::create_directories(dir.file("looks.avi"));
    imwrite_unicode(dir.file("looks.avi/a.png"), cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)));
    EXPECT_NE(dynamic_cast<ImageSequence*>(open_source(dir.file("looks.avi")).get()), nullptr);

    ASSERT_TRUE(testing::write_video(dir.file("V.AVI"), {cv::Scalar(1, 2, 3), cv::Scalar(4, 5, 6)}));
    EXPECT_NE(dynamic_cast<VideoFile*>(open_source(dir.file("V.AVI")).get()), nullptr);

    // An extension such as .dat falls through to the SER reader.
    testing::write_ser(dir.file("rec.dat"), testing::SerLayout{}, 2);
    testing::write_ser(dir.file("REC.SER"), testing::SerLayout{}, 2);
    EXPECT_NE(dynamic_cast<SerFile*>(open_source(dir.file("rec.dat")).get()), nullptr);
    EXPECT_NE(dynamic_cast<SerFile*>(open_source(dir.file("REC.SER")).get()), nullptr);
}

TEST(OpenSource, Failures_PassUnchanged)
{
    TempDir dir;
    imwrite_unicode(dir.file("a.png"), cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)));
    // A lone image is neither folder nor video, so the SER reader gets it and its header message
    // surfaces.
    EXPECT_EQ(message_of([&] { open_source(dir.file("a.png")); }),
              "El archivo no es un SER válido (cabecera incorrecta).");
    EXPECT_EQ(message_of([&] { open_source(dir.file("missing.Mp4")); }),
              "No se ha podido abrir el vídeo (formato o códec no soportado).");
    EXPECT_THROW(open_source(dir.file("missing.ser")), std::system_error);
    fs::create_directories(dir.file("empty"));
    fs::create_directories(dir.file("empty/sub.png"));
    // Neither a subfolder named like an image nor a dot file counts as an image.
    testing::write_bytes(dir.file("empty/.hidden.png"), {1});
    EXPECT_EQ(message_of([&] { open_source(dir.file("empty")); }),
              "No hay imágenes (PNG, TIFF, JPEG, BMP o FITS) en esa carpeta.");
}

}  // namespace
}  // namespace brennic::sources
