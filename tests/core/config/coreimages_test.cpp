#include "core/config/coreimages.h"

#include <QtCore/QFile>
#include <QtCore/QtEndian>

#include <gtest/gtest.h>

namespace {

TEST(CoreImagesTest, TheDefaultPdfLogoIsAPngUnderItsPath)
{
    tesk::core::initCoreImages();
    QFile logo(tesk::core::DEFAULT_LOGO_PDF_RESOURCE);
    ASSERT_TRUE(logo.open(QIODevice::ReadOnly));
    const QByteArray png = logo.readAll();
    // The signature, then the header chunk with a picture of some size, and
    // the closing chunk last.
    ASSERT_GT(png.size(), 33);
    EXPECT_EQ(png.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.mid(12, 4), QByteArray("IHDR"));
    EXPECT_GT(qFromBigEndian<quint32>(png.constData() + 16), 0u);
    EXPECT_GT(qFromBigEndian<quint32>(png.constData() + 20), 0u);
    EXPECT_EQ(png.right(8).left(4), QByteArray("IEND"));
}

} // namespace
