#pragma once

#include "common/extension/extensionmanager.h"
#include "common/extension/nsh2wire.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/nas/nasfile.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace nastest {

// Our network-storage module on a temporary shared folder, with a client of
// its own; moduleDir names the library folder it is loaded from (a copy
// stands in for another core instance on the same folder).
class SharedFolder
{
public:
    explicit SharedFolder(const QString& moduleDir = QStringLiteral(QUILLON_MODULE_DIR),
                          const QString& rootPath = QString())
        : manager(QList<QString>{tesk::nsh2::moduleName()}, moduleDir)
        , path(rootPath.isEmpty() ? root.path() : rootPath)
    {
        manager.init({{tesk::nsh2::moduleName(), QVariantMap{{"host", path}, {"worker_count", 2}}}});
        EXPECT_TRUE(client.init(&manager));
    }
    ~SharedFolder() { manager.deinit(); }

    // The files of an area ("files" or "quarantine").
    QStringList stored(const char* area) const
    {
        return QDir(path + QLatin1Char('/') + QLatin1String(area)).entryList(QDir::Files, QDir::Name);
    }

    // Uploads the bytes as the hub does; the stored id.
    QString put(const QByteArray& bytes)
    {
        std::shared_ptr<tesk::core::CoreNetworkedStorageRequest> request;
        tesk::core::nas::initializePostNasRequest(&client, tesk::core::nas::NASProcessFileType::ORIGIN, {}, {},
                                                  quint64(bytes.size()), QStringLiteral("application/octet-stream"),
                                                  request);
        tesk::core::nas::writeFileUsingNasStorage(request, bytes);
        QString id;
        tesk::core::nas::finalizeFileUsingNasStorage(request, id);
        return id;
    }

    QTemporaryDir root;
    QTemporaryDir data;
    tesk::Extension::ExtensionManager manager;
    const QString path;
    tesk::core::CoreNetWorkedStorage client{data.path()};
};

} // namespace nastest
