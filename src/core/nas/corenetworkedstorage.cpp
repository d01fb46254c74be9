#include "core/nas/corenetworkedstorage.h"

#include "core/nas/corenetworkedstoragerequest.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/nsh2wire.h"
#include "common/foundation/util/fileutils.h"

#include <QtCore/QDir>
#include <QtCore/QMap>

namespace tesk::core {

namespace {

namespace key = nsh2::key;

const QMap<HTTPMethod, QString> STORAGE_METHOD_TO_METHOD_STRING{
    {HTTPMethod::GET, QStringLiteral("GET")},       {HTTPMethod::POST, QStringLiteral("POST")},
    {HTTPMethod::PUT, QStringLiteral("PUT")},       {HTTPMethod::DELETE, QStringLiteral("DELETE")},
    {HTTPMethod::HEAD, QStringLiteral("HEAD")},
};

const QString NSH2_MODULE = nsh2::moduleName();

// What the module hands back with every answer of a stream and once more at
// its end: the only reference the module has to the request.
using StreamContext = std::weak_ptr<CoreNetworkedStorageRequest>;

namespace internal {

QVariantMap message(qint16 mid, QVariantMap&& input)
{
    return {{key::module(), NSH2_MODULE}, {key::mid(), int(mid)}, {key::input(), std::move(input)}};
}

bool invoke(tesk::Extension::ExtensionManager* manager, qint16 mid, QVariantMap&& input, QString& error)
{
    QVariantMap answer;
    manager->invoke(message(mid, std::move(input)), answer);
    error = answer.value(key::output()).toMap().value(key::error()).toString();
    if (answer.value(key::rc(), 0).toInt() < 0) {
        error = answer.value(key::error()).toString();
        return false;
    }
    return true;
}

bool book(tesk::Extension::ExtensionManager* manager, qint16 mid, QVariantMap&& input, yvo_callback callback,
          void* context, QString& error)
{
    QVariantMap answer;
    manager->book(message(mid, std::move(input)), callback, context, answer);
    if (answer.value(key::rc(), 0).toInt() < 0) {
        error = answer.value(key::error()).toString();
        return false;
    }
    return true;
}

// On a thread of the module; the map is the module's, valid only now.
void responseCome(QVariantMap* result, void* context)
{
    if (!result || !context)
        return;
    if (const std::shared_ptr<CoreNetworkedStorageRequest> request = static_cast<StreamContext*>(context)->lock())
        request->addResult(QVariantMap(*result)); // a shared copy: the map stays the module's
}

// The stream is over: nothing of the module refers to the cell any more.
void endStreamCome(QVariantMap*, void* context)
{
    if (!context)
        return;
    std::unique_ptr<StreamContext> cell(static_cast<StreamContext*>(context));
}

} // namespace internal

} // namespace

CoreNetWorkedStorage::CoreNetWorkedStorage(const QString& dataDirectory)
    : nasFolderPath(dataDirectory + QStringLiteral("/nas"))
{
}

CoreNetWorkedStorage::~CoreNetWorkedStorage()
{
    _cleanupNasFolder();
}

QString CoreNetWorkedStorage::getNasFolderPath() const
{
    return nasFolderPath;
}

bool CoreNetWorkedStorage::init(tesk::Extension::ExtensionManager* manager)
{
    _cleanupNasFolder();
    makeOwnerOnlyPath(nasFolderPath);
    extensionManager = manager;
    // The booking stays for the life of the module: the cells of streams
    // still open when the client goes must be freed all the same.
    return _bookEndStream();
}

bool CoreNetWorkedStorage::initiateRequest(const QString& url, HTTPMethod method, QVariantMap&& headers,
                                           std::shared_ptr<CoreNetworkedStorageRequest>& request, QString& error)
{
    QVariantMap input{{key::url(), url},
                      {key::method(), STORAGE_METHOD_TO_METHOD_STRING.value(method)},
                      {key::headers(), std::move(headers)}};
    request = std::make_shared<CoreNetworkedStorageRequest>(this);
    auto cell = std::make_unique<StreamContext>(request);
    if (!internal::book(extensionManager, nsh2::mid::OpenRequest, std::move(input), internal::responseCome,
                        cell.get(), error))
        return false;
    // The module owns the cell until its end-of-stream event.
    cell.release();
    return true;
}

bool CoreNetWorkedStorage::attachChunk(unsigned long connectionIndex, int streamId, QByteArray&& piece,
                                       QString& error)
{
    return internal::invoke(extensionManager, nsh2::mid::SendBodyPiece,
                            {{key::connectionIndex(), quint64(connectionIndex)},
                             {key::streamId(), streamId},
                             {key::chunk(), std::move(piece)}},
                            error);
}

bool CoreNetWorkedStorage::attachChunk(unsigned long connectionIndex, int streamId, const QByteArray& piece,
                                       QString& error)
{
    return attachChunk(connectionIndex, streamId, QByteArray(piece), error);
}

bool CoreNetWorkedStorage::completeRequest(unsigned long connectionIndex, int streamId, bool cancel, QString& error)
{
    return internal::invoke(extensionManager, nsh2::mid::EndRequest,
                            {{key::connectionIndex(), quint64(connectionIndex)},
                             {key::streamId(), streamId},
                             {key::cancel(), cancel}},
                            error);
}

bool CoreNetWorkedStorage::takeResponsePiece(unsigned long connectionIndex, int streamId, QString& error)
{
    return internal::invoke(extensionManager, nsh2::mid::TakeResponsePiece,
                            {{key::connectionIndex(), quint64(connectionIndex)}, {key::streamId(), streamId}}, error);
}

bool CoreNetWorkedStorage::_bookEndStream()
{
    QString ignored;
    return internal::book(extensionManager, nsh2::mid::EndOfStream, {}, internal::endStreamCome, nullptr, ignored);
}

void CoreNetWorkedStorage::_cleanupNasFolder()
{
    QDir(nasFolderPath).removeRecursively();
}

} // namespace tesk::core
