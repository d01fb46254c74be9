#pragma once

// The archive-rebuild blocks on real workflow contexts, a real compress
// list and the real engine-kernel client over the test build of our
// engine-kernel module, with the archive's request cached by a real scan
// database.

#include "../archive/archivetaskfixture.h"

#include "common/foundation/logtestsupport.h"
#include "core/scansupport/compressionmanager.h"

namespace compressiontest {

using tesk::core::CompressionManager;
using tesk::core::CompressMapType;

// A suite derives and names its database in SetUpTestSuite().
class CompressionBlockIT : public archivetest::ArchiveTaskIT
{
protected:
    void SetUp() override
    {
        ArchiveTaskIT::SetUp();
        list = QSharedPointer<CompressionManager>(new tesk::core::DynamicCompressionManager);
    }

    // A stored file of its own bytes; its file id.
    QString storeFile(const QString& content)
    {
        return archivetest::ScriptedEkm::storeFile(*kernel, content.toUtf8());
    }

    // The module reports no reference count, so this reads it by freeing
    // the file until the kernel no longer holds it: the number of
    // destroyFile() calls the file took. The file is gone afterwards.
    int references(const QString& fileId)
    {
        int count = 0;
        while (count < 64 && archivetest::ScriptedEkm::holds(*kernel, fileId)) {
            QString error;
            kernel->destroyFile(fileId, error);
            ++count;
        }
        return count;
    }

    QVariant listValue() const { return tesk::core::compressionManagerValue(list); }
    static QVariant nullList() { return tesk::core::compressionManagerValue({}); }

    // The record a map holds under the key.
    static QVariantMap record(const QString& fileId, const QString& fileName, const QString& extraInfo = {})
    {
        return {{"file_id", fileId}, {"file_name", fileName}, {"extra_info", extraInfo}};
    }

    // The blocks' log lines of the capture: the workflow category's without
    // the base block's option lines (2647, 2648).
    static QList<QString> ownLines(testsupport::LogCapture& capture)
    {
        QList<QString> lines;
        for (const QString& line : capture.sync()) {
            if (line.contains(QLatin1String("(core.workflow)")) && !line.endsWith(QLatin1String("[msgid: 2647]"))
                && !line.endsWith(QLatin1String("[msgid: 2648]")))
                lines.append(line);
        }
        return lines;
    }

    QSharedPointer<CompressionManager> list;
};

} // namespace compressiontest
