// "SkipBasedOnVendor" on images signed by osslsigncode, stored by the real
// engine-kernel module, with the signer records landing on a cached request
// of the scan database.

#include "core/policy/vendorskipblock.h"

#include "../coreblockrun.h"
#include "../scandbtestaccess.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"
#include "core/scandb/scandb.h"
#include "support/ekmtestsupport.h"
#include "support/qtprinters.h"
#include "support/signedimages.h"

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace vendorskipblock_it {

using testsupport::PeFormat;

const QVariantMap OPTIONS{{"enabled", "&enabled"},     {"filter", "&filter"},       {"data_id", "&data_id"},
                          {"file_id", "&file_id"},     {"file_type", "&file_type"}, {"file_size", "&file_size"},
                          {"output", "allowed"}};

// The suite's images, signed once.
struct Images
{
    QByteArray selfSigned;  // "Example Corp Ltd", self-signed
    QByteArray issued;      // "Example Corp Ltd", issued by the test authority
    QByteArray dual;        // "Primary Vendor" (SHA-1), nested "Nested Signer Inc" (SHA-256), both issued
    QByteArray tampered;    // issued, one byte changed after signing
    QByteArray tlsServer;   // "Example Corp Ltd", issued for TLS server authentication only
    QByteArray unsignedPe;  // no certificate table
    QByteArray authorityPem;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

std::unique_ptr<Images> makeImages()
{
    QTemporaryDir dir;
    const testsupport::CodeSigningPki pki;
    const auto image = [&](const QString& name, PeFormat format) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(testsupport::makePeImage(format, format == PeFormat::Pe32 ? testsupport::MACHINE_I386
                                                                              : testsupport::MACHINE_AMD64));
        return path;
    };
    const auto sign = [&](const QString& in, const QString& out, const testsupport::CodeSigner& signer,
                          const char* digest, bool nest) {
        EXPECT_EQ(testsupport::signImage(in, dir.filePath(out), signer, digest, nest, dir.path()), QString());
        return readAll(dir.filePath(out));
    };
    auto images = std::make_unique<Images>();
    images->authorityPem = pki.authorityPem();
    const QString pe32 = image(QStringLiteral("pe32.exe"), PeFormat::Pe32);
    const QString pe32Plus = image(QStringLiteral("pe32plus.exe"), PeFormat::Pe32Plus);
    images->unsignedPe = readAll(pe32);
    images->selfSigned = sign(pe32, QStringLiteral("self.exe"), pki.selfSigned("Example Corp Ltd", 0x61), "sha256", false);
    images->issued = sign(pe32Plus, QStringLiteral("issued.exe"), pki.issued("Example Corp Ltd", 0x62), "sha256", false);
    sign(pe32, QStringLiteral("primary.exe"), pki.issued("Primary Vendor", 0x63), "sha1", false);
    images->dual = sign(dir.filePath(QStringLiteral("primary.exe")), QStringLiteral("dual.exe"),
                        pki.issued("Nested Signer Inc", 0x64), "sha256", true);
    images->tlsServer = sign(pe32Plus, QStringLiteral("server.exe"),
                             pki.issued("Example Corp Ltd", 0x65, {"critical,digitalSignature", "serverAuth"}),
                             "sha256", false);
    images->tampered = images->issued;
    images->tampered[testsupport::SECTION_OFFSET + 3] = char(images->tampered[testsupport::SECTION_OFFSET + 3] ^ 0x40);
    return images;
}

class SkipBasedOnVendorIT : public ekmtest::EkmFixture
{
protected:
    static void SetUpTestSuite() { images = makeImages(); }
    static void TearDownTestSuite() { images.reset(); }

    void SetUp() override
    {
        EkmFixture::SetUp();
        auto owned = std::make_unique<testsupport::RecordingWorker>();
        tesk::core::ScanDbTestAccess::setWorker(db, std::move(owned));
        db.addToCache(testsupport::scanRequest(QStringLiteral("d1")), false, false);
        bundle = path(QStringLiteral("codesign.pem"));
        writeFile(QStringLiteral("codesign.pem"), images->authorityPem);
        useBundle(bundle);
        services.add<tesk::core::CoreEngineKernel>(&kernel);
        services.add<tesk::core::ScanDb>(&db);
        context.m_services = &services;
    }

    // The core configuration names the bundle (none when empty).
    void useBundle(const QString& file)
    {
        QByteArray ini = "[global]\nrestaddress=127.0.0.1\nrestport=8008\n";
        if (!file.isEmpty())
            ini += "[internal]\ncodesign_ca_bundle=" + file.toUtf8() + "\n";
        const QString iniPath = files.writeNew(ini);
        config = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(iniPath, QSettings::IniFormat), iniPath);
        services.add<tesk::core::CoreConfigLoader>(config.get());
    }

    // The image stored in the kernel; its file id.
    QString store(const QByteArray& bytes)
    {
        const QString name = QStringLiteral("upload-%1.exe").arg(++uploads);
        fileSize = quint64(bytes.size());
        return storeLocal(writeFile(name, bytes));
    }

    // Runs the block on the stored file: the transition it takes.
    bool start(const QString& fileId, const QVariantList& filter, bool enabled = true,
               const QString& fileType = QStringLiteral("exe"))
    {
        context.m_variables = {{"enabled", enabled},     {"filter", filter},         {"data_id", "d1"},
                               {"file_id", fileId},      {"file_type", fileType},    {"file_size", fileSize},
                               {"allowed", "before"}};
        return coretest::startBlock(QStringLiteral("SkipBasedOnVendor"), OPTIONS, context);
    }

    QVariant allowed() const { return context.m_variables.value(QStringLiteral("allowed")); }

    // The vendor names stored on the cached request, in order.
    QStringList storedVendors()
    {
        QStringList names;
        tesk::core::ScanDbTestAccess::update(db, QStringLiteral("d1"), [&](tesk::core::CachedScanRequest& entry) {
            for (const QVariant& record : entry.request->signerInfos)
                names.append(record.toMap().value(QStringLiteral("vendor_name")).toString());
        });
        return names;
    }

    static QVariantList vendorFilter(const QVariantList& patterns)
    {
        QVariantList filter;
        for (const QVariant& pattern : patterns)
            filter.append(QVariantMap{{"vendor_name", pattern}});
        return filter;
    }

    static inline std::unique_ptr<Images> images;
    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> config;
    tesk::core::ScanDb db{nullptr};
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    QString bundle;
    quint64 fileSize = 0;
    int uploads = 0;
};

TEST_F(SkipBasedOnVendorIT, OnlyAVerifiedSignerMatchingTheFilterAllowsTheFile)
{
    struct Row
    {
        const char* name;
        const QByteArray* image;
        QVariantList filter;
        bool allowed;
        QStringList stored;
    };
    const QStringList example{"Example Corp Ltd"};
    const QStringList dual{"Primary Vendor", "Nested Signer Inc"};
    const Row rows[] = {
        {"a case-insensitive pattern anywhere in the name", &images->issued, vendorFilter({"example corp"}), true,
         example},
        {"an anchored pattern needs the whole name", &images->issued, vendorFilter({"^Corp$"}), false, example},
        {"the second entry matches", &images->issued, vendorFilter({"^Corp$", "LTD$"}), true, example},
        {"the nested signer alone matches", &images->dual, vendorFilter({"nested signer"}), true, dual},
        {"an entry without a pattern", &images->issued, QVariantList{QVariantMap{{"other", "x"}}}, true, example},
        {"an empty pattern", &images->issued, vendorFilter({""}), true, example},
        {"an empty filter", &images->issued, {}, false, example},
        {"an invalid pattern", &images->issued, vendorFilter({"(example"}), false, example},
        {"the same name, self-signed", &images->selfSigned, vendorFilter({"example corp"}), false, example},
        {"one byte changed after signing", &images->tampered, vendorFilter({"example corp"}), false, example},
        {"the same name, issued for TLS servers only", &images->tlsServer, vendorFilter({"example corp"}), false,
         example},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        db.addToCache(testsupport::scanRequest(QStringLiteral("d1")), false, true);
        EXPECT_TRUE(start(store(*row.image), row.filter));
        EXPECT_EQ(allowed(), row.allowed);
        EXPECT_EQ(storedVendors(), row.stored);
    }
}

TEST_F(SkipBasedOnVendorIT, ASignerThatDoesNotVerifyIsLoggedWithTheDataId)
{
    EXPECT_TRUE(start(store(images->selfSigned), vendorFilter({"example"})));
    EXPECT_EQ(allowed(), false);
    const QList<QString> lines = log.linesWithId(9120);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("WARNING")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("data_id='d1'"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("vendor_name='Example Corp Ltd'"))) << lines.first().toStdString();

    // The dual image's primary signer verifies too: nothing to log.
    EXPECT_TRUE(start(store(images->dual), vendorFilter({"nested"})));
    EXPECT_EQ(log.countId(9120), 1);
}

TEST_F(SkipBasedOnVendorIT, TheTestAuthorityCountsOnlyWhileTheSettingNamesItsBundle)
{
    const QString fileId = store(images->issued);
    useBundle(QString());
    EXPECT_TRUE(start(fileId, vendorFilter({"example corp"})));
    EXPECT_EQ(allowed(), false);
    useBundle(bundle);
    EXPECT_TRUE(start(fileId, vendorFilter({"example corp"})));
    EXPECT_EQ(allowed(), true);
}

TEST_F(SkipBasedOnVendorIT, ASwitchedOffRuleStillStoresTheSignersAndWritesFalse)
{
    EXPECT_TRUE(start(store(images->issued), vendorFilter({"example"}), false, QStringLiteral("EXE")));
    EXPECT_EQ(allowed(), false);
    EXPECT_EQ(storedVendors(), QStringList{"Example Corp Ltd"});
    EXPECT_EQ(log.countId(9120), 0);

    // Upper case gets the PE parser too.
    EXPECT_TRUE(start(store(images->issued), vendorFilter({"example"}), true, QStringLiteral("EXE")));
    EXPECT_EQ(allowed(), true);
}

TEST_F(SkipBasedOnVendorIT, OtherTypesAreNotReadAndNoKernelIsAsked)
{
    tesk::ServiceRegistry none;
    context.m_services = &none;
    for (const char* type : {"msi", "zip"}) {
        SCOPED_TRACE(type);
        const qsizetype before = log.sync().size();
        EXPECT_TRUE(start(QStringLiteral("any"), vendorFilter({""}), true, QString::fromLatin1(type)));
        EXPECT_EQ(allowed(), false);
        const QList<QString> lines = log.sync().mid(before);
        EXPECT_EQ(testsupport::linesOf(lines, 4852).size(), 1);
        for (const QString& line : lines)
            EXPECT_FALSE(line.contains(QStringLiteral("WARNING"))) << line.toStdString();
    }
}

TEST_F(SkipBasedOnVendorIT, AFileTheKernelCannotPlaceFollowsError)
{
    EXPECT_FALSE(start(QStringLiteral("0123456789abcdef0123456789abcdef"), vendorFilter({""})));
    EXPECT_EQ(allowed(), false);
    const QList<QString> lines = log.linesWithId(4853);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("WARNING")));
    EXPECT_TRUE(storedVendors().isEmpty());
}

TEST_F(SkipBasedOnVendorIT, AnUnsignedImageIsLoggedWithItsCodeAndNothingIsStored)
{
    EXPECT_TRUE(start(store(images->unsignedPe), vendorFilter({""})));
    EXPECT_EQ(allowed(), false);
    const QList<QString> lines = log.linesWithId(4854);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("WARNING")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("error_code='-3'"))) << lines.first().toStdString();
    EXPECT_TRUE(storedVendors().isEmpty());
}

} // namespace vendorskipblock_it
