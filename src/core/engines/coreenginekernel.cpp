/*
 * Turns typed C++ calls into messages for one extension module, and the module's replies into
 * results. Calls take one of two ways: invokeKernel waits for the reply and hands back its output
 * map, while bookRequestToEngine returns once the request is accepted and the answer reaches the
 * caller's EngineResultContainer later, through responseCome. bookCustomEvent registers a callback
 * for events instead. Refusals and exceptions alike come back as false, with an error text where
 * the method takes one. init has to run first, since without a manager these calls fail.
 */
#include "core/engines/coreenginekernel.h"

#include "common/extension/ekmwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "communication/frontendtimeout.h"
#include "core/engines/engineresultcontainer.h"
#include "core/logcategory.h"

#include <cmath>
#include <exception>

namespace tesk::core {

namespace {

namespace key = ekm::key;

// Names the receiver in every message that invokeKernel and book send.
const QString EK_MODULE = ekm::moduleName();

// The largest hash time-out a size alone may ask for.
constexpr quint64 maxSizeTimeout = 2147483647;
// The hash time-out is at least this many front-end time-outs.
constexpr qint64 frontendTimeoutFactor = 1440;

using HandlerReference = std::weak_ptr<EngineResultContainer>;

namespace Internal {

// Runs the call; turns anything it throws into false and an error text.
template<typename Call>
bool failureToText(QString& error, Call&& call)
{
    // The error text is written here only when something was thrown. A call that returns false by
    // itself keeps the text it has set, so callers can fill the same error inside the call.
    try {
        return call();
    } catch (const tesk::Exception& e) {
        error = e.message();
    } catch (const std::exception& e) {
        error = QString::fromLocal8Bit(e.what());
    } catch (...) {
        error = QStringLiteral("Unknown exception throw");
    }
    return false;
}

// Throws instead of returning null, so it has to run inside failureToText. invokeKernel does this
// directly, and both callers of book wrap it, which turns a call made before init into an ordinary
// false with this text.
const tesk::Extension::ExtensionManager& attached(const tesk::Extension::ExtensionManager* manager)
{
    if (!manager)
        throw tesk::Exception(
            QStringLiteral("Cannot send a message to extension \"%1\": the engine kernel is not initialised")
                .arg(EK_MODULE),
            0);
    return *manager;
}

// Sends one command and waits for the reply. The input is passed to be consumed, so callers should
// not use it afterwards. When the manager throws, output keeps what the caller had in it and error
// holds the exception's text.
bool invokeKernel(const tesk::Extension::ExtensionManager* manager, quint16 mid, QVariantMap&& input,
                  QVariantMap& output, QString& error)
{
    return failureToText(error, [&] {
        const QVariantMap message{{key::module(), EK_MODULE}, {key::mid(), int(mid)}, {key::input(), std::move(input)}};
        QVariantMap reply;
        attached(manager).invoke(message, reply);
        // An output that is absent or not a map reads as an empty map, so the lookups after it
        // simply find nothing.
        output = reply.value(key::output()).toMap();
        // A success overwrites the error as well, with the text the output carries or with an
        // empty one. Callers must go by the returned bool and not by whether the error is empty.
        error = output.value(key::error()).toString();
        // A reply without "rc" counts as success.
        const int rc = reply.value(key::rc(), ekm::rc::Ok).toInt();
        if (rc >= 0)
            return true;
        // On refusal the reply's own error replaces the one from the output, which still stands in
        // the output map for callers such as hashFile.
        error = reply.value(key::error()).toString();
        // Keeps the code next to the output, as the bool alone cannot tell one refusal from
        // another; appendResource reads it to recognise a full disk.
        output.insert(key::errorRc(), rc);
        return false;
    });
}

// Books the id; true when the reply's "rc" (defaultRc when absent) is not
// negative, else the reply's "error" goes to the error text. Throws what the
// manager throws.
bool book(const tesk::Extension::ExtensionManager* manager, quint16 id, QVariantMap&& input, yvo_callback callback,
          void* context, int defaultRc, QString& error)
{
    const QVariantMap message{{key::module(), EK_MODULE}, {key::event(), int(id)}, {key::input(), std::move(input)}};
    QVariantMap reply;
    attached(manager).book(message, callback, context, reply);
    // The two callers treat a missing "rc" differently: a request booking passes Ok as its
    // default, an event booking passes Failed.
    if (reply.value(key::rc(), defaultRc).toInt() >= 0)
        return true;
    error = reply.value(key::error()).toString();
    return false;
}

// The module calls it once per accepted request booking, with the handler
// reference as context. The answer is the module's: a copy goes to the
// container, and none is made when the block has released it.
void responseCome(QVariantMap* answer, void* context)
{
    // Takes over the reference that bookRequestToEngine let go and frees it on return. A second
    // call with the same context would therefore read freed memory.
    const std::unique_ptr<HandlerReference> handler(static_cast<HandlerReference*>(context));
    // The reference is weak, so a late answer finds either the living container or nothing, and is
    // dropped in the second case.
    if (const std::shared_ptr<EngineResultContainer> container = handler->lock())
        container->addResponse(new QVariantMap(*answer));
}

// Books a request whose answer comes later. True says that the module took the request, not that
// the work succeeded; that shows in the answer added to the container.
bool bookRequestToEngine(const tesk::Extension::ExtensionManager* manager, quint16 id, QVariantMap&& input,
                         const std::shared_ptr<EngineResultContainer>& container, QString& error)
{
    // A weak reference on the heap: it must outlive this function until the answer comes, yet a
    // pending request must not keep the container alive. While the booking is undecided the
    // unique_ptr owns it, so a refusal or an exception frees it here.
    auto handler = std::make_unique<HandlerReference>(container);
    // The reference's address doubles as the handler id in the input, and the same address goes
    // along as the callback's context.
    input.insert(key::handlerId(), quint64(reinterpret_cast<quintptr>(handler.get())));
    const bool booked = failureToText(error, [&] {
        return book(manager, id, std::move(input), responseCome, handler.get(), ekm::rc::Ok, error);
    });
    // An accepted booking hands the reference to its one answer.
    if (booked)
        handler.release();
    // By now an accepted reference belongs to responseCome and may already be freed, if the answer
    // came before the booking returned. Nothing may read it from here on.
    return booked;
}

// Books a callback for one of the module's events. The context is passed on untouched and nothing
// here owns or frees it, unlike the reference of a request booking, so its lifetime is the
// caller's concern.
bool bookCustomEvent(const tesk::Extension::ExtensionManager* manager, yvo_callback callback, void* context,
                     quint16 id, QVariantMap&& input, QString& error)
{
    return failureToText(error, [&] {
        return book(manager, id, std::move(input), callback, context, ekm::rc::Failed, error);
    });
}

// Writes one of the module's log lines. The map is the module's.
void callbackLog(QVariantMap* message, void*)
{
    // Without a logger the line is dropped.
    Log::Logger* logger = Log::Logger::getInstance();
    if (!logger)
        return;
    // Messages with a negative code or with Done are passed over before their content is looked
    // at.
    const int rc = message->value(key::rc()).toInt();
    if (rc < 0 || rc == ekm::rc::Done)
        return;
    // The exact type is tested because toMap would turn any other value into an empty map, and a
    // log line without content would be written.
    const QVariant logInfo = message->value(key::logInfo());
    if (logInfo.metaType() != QMetaType::fromType<QVariantMap>())
        return;
    const QVariantMap info = logInfo.toMap();
    const QVariantMap values = info.value(key::logParameters()).toMap();
    QList<Log::LogParameter> parameters;
    parameters.reserve(values.size());
    // Parameters come out sorted by key, as the map holds them. A value that has no text form,
    // such as a nested map, is logged as an empty text.
    for (auto value = values.cbegin(); value != values.cend(); ++value)
        parameters.append(Log::LogParameter(value.key(), value.value().toString()));
    logger->logging(Log::Level(info.value(key::logLevel()).toInt()), info.value(key::logId()).toULongLong(),
                    info.value(key::logModule()).toString(), info.value(key::logMessage()).toString(),
                    std::move(parameters));
}

} // namespace Internal

// A command that creates a resource succeeded only with a text "resource_id".
bool takeResourceId(bool invoked, const QVariantMap& output, QString& resourceId, QString& error)
{
    // invokeKernel has set the error already, so it is left alone.
    if (!invoked)
        return false;
    const QVariant id = output.value(key::resourceId());
    // The type has to be a string as it stands. An id sent as a number is refused, not converted,
    // and resourceId then keeps its earlier value.
    if (id.metaType() != QMetaType::fromType<QString>()) {
        error = QStringLiteral("Can't convert result");
        return false;
    }
    resourceId = id.toString();
    return true;
}

// The input of the engine test, load and reload commands.
QVariantMap engineInput(const QString& engineId, const QString& targetVersion, int timeout,
                        const QString& engineConfig)
{
    // An empty configuration is left out of the message instead of being sent as an empty text.
    QVariantMap input{{key::engineId(), engineId}, {key::targetVersion(), targetVersion}, {key::timeout(), timeout}};
    if (!engineConfig.isEmpty())
        input.insert(key::engineConfig(), engineConfig);
    return input;
}

// The input every archive-extraction step starts with.
QVariantMap archiveInput(const QString& fileId, const QString& engineId, quint32 timeout, const QString& type,
                         const QString& name)
{
    // All archive steps book the same event, so "type" is what tells open, password, next and stop
    // apart. Callers add the fields that one step needs on top.
    return {{key::fileId(), fileId},
            {key::engineId(), engineId},
            {key::timeout(), timeout},
            {key::type(), type},
            {key::name(), name}};
}

// The input of an external scanner or action.
QVariantMap externalInput(const QString& fileId, quint64 timeout, const QString& name, const QString& command,
                          const QString& cmdInput)
{
    // doExternalScan and doExternalAction send the same fields and differ in the event they book.
    return {{key::fileId(), fileId},
            {key::timeout(), timeout},
            {key::name(), name},
            {key::command(), command},
            {key::cmdInput(), cmdInput}};
}

} // namespace

// Gives a hash time-out that grows with the amount and does not fall below the front-end's share.
// An amount of 1000000 gives 0.0328 * 1000000 + 87877.8, rounded up to 120678. A front-end
// time-out of 60000 gives 1440 * 60000 = 86400000, which wins; the amount takes over from about
// 2.63 billion.
quint64 hashTimeout(quint64 amount)
{
    const double units = double(amount);
    const double t = std::ceil(0.02 * units + 87877.8 + 0.0128 * units);
    // Reached at an amount of about 65.5 billion. The cap is returned before the front-end share
    // is looked at; below it, that share may exceed the cap, as 1500000 * 1440 = 2160000000 does.
    if (t >= double(maxSizeTimeout))
        return maxSizeTimeout;
    // 64 bits: the product leaves int for front-end time-outs of 25 minutes
    // and more.
    const qint64 frontend = frontendTimeoutFactor * qint64(tesk::communication::getFrontendTimeout());
    return quint64(std::max(frontend, qint64(t)));
}

// Stores the configuration for getInitConfig and sends nothing; the module is first contacted in
// init.
CoreEngineKernel::CoreEngineKernel(const QVariantMap& config)
    : QObject(nullptr)
    , m_initConfig(config)
{
}

CoreEngineKernel::~CoreEngineKernel() = default;

void CoreEngineKernel::init(tesk::Extension::ExtensionManager* manager)
{
    // Set before the log booking, which already goes through it. Every later call uses this
    // manager too, so it has to stay alive as long as the kernel is used.
    m_extensionManager = manager;
    _initLog();
}

QVariantMap CoreEngineKernel::getInitConfig() const
{
    return m_initConfig;
}

// Routes the module's log lines to callbackLog. The callback gets a null context and works on the
// global logger, so it needs no kernel object. A failed booking is only logged as a warning: init
// goes on, and the other calls do not depend on it.
void CoreEngineKernel::_initLog()
{
    QString error;
    if (!Internal::bookCustomEvent(m_extensionManager, Internal::callbackLog, nullptr, ekm::event::LogChannel, {},
                                   error))
        TESK_LOG(Log::WARNING, 4726, configLogCategory(), QStringLiteral("Failed to setup module log callback"),
                 Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("event"), int(ekm::event::LogChannel)));
}

// The id received here is what appendResource, closeResource, destroyResource and hashFile take as
// their resource id.
bool CoreEngineKernel::createResource(quint64 size, bool skipHash, QString& resourceId, QString& error)
{
    QVariantMap output;
    const bool invoked = Internal::invokeKernel(m_extensionManager, ekm::mid::CreateResource,
                                                {{key::fileSize(), size}, {key::isSkipHash(), skipHash}}, output,
                                                error);
    return takeResourceId(invoked, output, resourceId, error);
}

// Hands the chunk over to the message; the caller should treat it as gone, whether or not the
// append succeeds.
bool CoreEngineKernel::appendResource(const QString& resourceId, QByteArray&& chunk, QString& error, bool* diskFull)
{
    QVariantMap output;
    const bool appended = Internal::invokeKernel(m_extensionManager, ekm::mid::AppendResource,
                                                 {{key::resourceId(), resourceId}, {key::chunk(), std::move(chunk)}},
                                                 output, error);
    // Written on success as well, so the caller's flag holds no old value. A failure that was
    // thrown leaves no "errorRc" in the output, and the lookup then reads as 0.
    if (diskFull)
        *diskFull = !appended && output.value(key::errorRc()).toInt() == ekm::rc::NoSpace;
    return appended;
}

bool CoreEngineKernel::closeResource(const QString& resourceId, QString& error)
{
    QVariantMap output;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::CloseResource, {{key::resourceId(), resourceId}},
                                  output, error);
}

// Shares its command with destroyFile. The key in the input, a resource id here and a file id
// there, tells the module which one is meant.
bool CoreEngineKernel::destroyResource(const QString& resourceId, QString& error)
{
    QVariantMap output;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::DestroyResource, {{key::resourceId(), resourceId}},
                                  output, error);
}

bool CoreEngineKernel::destroyFile(const QString& fileId, QString& error)
{
    QVariantMap output;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::DestroyResource, {{key::fileId(), fileId}}, output,
                                  error);
}

// Differs from addLocalResourceDownload just in the download flag, which is sent explicitly as
// false here. A change to the message of one belongs in the other too.
bool CoreEngineKernel::addLocalResource(const QString& filePath, bool skipHash, QString& resourceId, QString& error)
{
    QVariantMap output;
    const bool invoked = Internal::invokeKernel(
        m_extensionManager, ekm::mid::AddLocalResource,
        {{key::filePath(), filePath}, {key::isSkipHash(), skipHash}, {key::isDownloadFile(), false}}, output, error);
    return takeResourceId(invoked, output, resourceId, error);
}

bool CoreEngineKernel::addLocalResourceDownload(const QString& filePath, bool skipHash, QString& resourceId,
                                                QString& error)
{
    QVariantMap output;
    const bool invoked = Internal::invokeKernel(
        m_extensionManager, ekm::mid::AddLocalResource,
        {{key::filePath(), filePath}, {key::isSkipHash(), skipHash}, {key::isDownloadFile(), true}}, output, error);
    return takeResourceId(invoked, output, resourceId, error);
}

// The info map receives the module's whole output. After a refusal it holds that output plus
// "errorRc", so it must not be read as file information when the call returns false.
bool CoreEngineKernel::getResourceInfo(const QString& fileId, QVariantMap& info, QString& error, quint32 chunkSize)
{
    QVariantMap input{{key::fileId(), fileId}};
    // 0 stands for no chunk size and is left out, so the module does not see a size of 0.
    if (chunkSize != 0)
        input.insert(key::chunkSize(), chunkSize);
    return Internal::invokeKernel(m_extensionManager, ekm::mid::GetResourceInfo, std::move(input), info, error);
}

// The chunk comes back inside the output map, from which the caller takes the bytes; nothing is
// checked here about its size or whether the index lies within the file.
bool CoreEngineKernel::getResourceChunk(const QString& fileId, quint32 chunkSize, quint64 chunkIndex,
                                        QVariantMap& chunk, QString& error)
{
    return Internal::invokeKernel(
        m_extensionManager, ekm::mid::GetResourceChunk,
        {{key::fileId(), fileId}, {key::chunkSize(), chunkSize}, {key::chunkIndex(), chunkIndex}}, chunk, error);
}

bool CoreEngineKernel::markResourceUsage(const QString& fileId, QString& error)
{
    QVariantMap output;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::MarkResourceUsage, {{key::fileId(), fileId}}, output,
                                  error);
}

// Delivers a map and not a plain path; the caller picks the entry it needs.
bool CoreEngineKernel::getResourcePath(const QString& fileId, QVariantMap& path, QString& error)
{
    return Internal::invokeKernel(m_extensionManager, ekm::mid::GetResourcePath, {{key::fileId(), fileId}}, path,
                                  error);
}

// Hashes a resource and learns its file id. The call blocks until the module replies. On failure
// hashes and fileId keep their earlier values.
bool CoreEngineKernel::hashFile(const QString& resourceId, quint64 timeout, Hashes& hashes, QString& fileId,
                                QString& error)
{
    QVariantMap output;
    // For a refused hash the text inside the output is reported, in place of the reply's own error
    // that invokeKernel chose.
    if (!Internal::invokeKernel(m_extensionManager, ekm::mid::HashFile,
                                {{key::resourceId(), resourceId}, {key::timeout(), timeout}}, output, error)) {
        // Before init there is no output to take a text from.
        if (m_extensionManager)
            error = output.value(key::error()).toString();
        return false;
    }
    // Hashes or an id that the module left out become empty texts, and the call still returns
    // true.
    hashes.md5 = output.value(key::md5()).toString();
    hashes.sha1 = output.value(key::sha1()).toString();
    hashes.sha256 = output.value(key::sha256()).toString();
    fileId = output.value(key::fileId()).toString();
    return true;
}

bool CoreEngineKernel::stopHashFile(const QString& resourceId, QString& error)
{
    QVariantMap output;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::StopHashFile, {{key::resourceId(), resourceId}},
                                  output, error);
}

// Works in two steps: it asks for the file's size, then hashes with a time-out made from that
// size. The two errors differ, as only a failure of the first step gets the "Can't get file info"
// text around it.
bool CoreEngineKernel::calculateHashForFileGeneratedByEngine(const QString& fileId, Hashes& hashes,
                                                             QString& newFileId, QString& error)
{
    QVariantMap info;
    QString infoError;
    if (!getResourceInfo(fileId, info, infoError)) {
        error = QStringLiteral("Can't get file info to calculate hash: '%1'").arg(infoError);
        return false;
    }
    // The file id is passed as the resource id. A size missing from the info reads as 0, for which
    // hashTimeout still gives at least 87878.
    return hashFile(fileId, hashTimeout(info.value(key::fileSize()).toULongLong()), hashes, newFileId, error);
}

// The result map is the module's output, on refusal too, where it also holds "errorRc".
bool CoreEngineKernel::installEngine(const QString& descriptorPath, const QString& archivePath, int timeout,
                                     QVariantMap& result, QString& error)
{
    return Internal::invokeKernel(
        m_extensionManager, ekm::mid::InstallEngine,
        {{key::archivePath(), archivePath}, {key::descriptorPath(), descriptorPath}, {key::timeout(), timeout}},
        result, error);
}

bool CoreEngineKernel::installDatabase(const QString& targetVersion, const QString& descriptorPath,
                                       const QString& archivePath, int timeout, QVariantMap& result, QString& error,
                                       bool isCustomEngine, bool isGenerated)
{
    QVariantMap input{{key::targetVersion(), targetVersion},
                      {key::archivePath(), archivePath},
                      {key::descriptorPath(), descriptorPath},
                      {key::timeout(), timeout}};
    // Both flags are sent only when true, so an ordinary installation has neither key in its
    // input.
    if (isCustomEngine)
        input.insert(key::isCustomEngine(), true);
    if (isGenerated)
        input.insert(key::isGenerated(), true);
    return Internal::invokeKernel(m_extensionManager, ekm::mid::InstallDatabase, std::move(input), result, error);
}

// Drops the module's output; success or the error text is all the caller learns.
bool CoreEngineKernel::installCustom(const QString& engineId, const QString& targetVersion, int timeout,
                                     QString& error)
{
    QVariantMap output;
    return Internal::invokeKernel(
        m_extensionManager, ekm::mid::InstallCustom,
        {{key::engineId(), engineId}, {key::targetVersion(), targetVersion}, {key::timeout(), timeout}}, output,
        error);
}

// Like loadEngine and reloadEngine, builds its input with engineInput, so a field added there
// reaches all three commands.
bool CoreEngineKernel::testEngine(const QString& engineId, const QString& targetVersion, int timeout,
                                  QVariantMap& result, QString& error, const QString& engineConfig)
{
    return Internal::invokeKernel(m_extensionManager, ekm::mid::TestEngine,
                                  engineInput(engineId, targetVersion, timeout, engineConfig), result, error);
}

// Has no error parameter, so the text of a failure is lost. After a refusal the caller can still
// read "errorRc" and whatever else the module put into the result.
bool CoreEngineKernel::loadEngine(const QString& engineId, const QString& targetVersion, int timeout,
                                  QVariantMap& result, const QString& engineConfig)
{
    QString error;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::LoadEngine,
                                  engineInput(engineId, targetVersion, timeout, engineConfig), result, error);
}

// The state is passed to the module as given, without a check of its value.
bool CoreEngineKernel::removeEngine(const QString& engineId, const QString& targetVersion, int timeout,
                                    const QString& state, QString& error)
{
    QVariantMap output;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::RemoveEngine,
                                  {{key::engineId(), engineId},
                                   {key::targetVersion(), targetVersion},
                                   {key::timeout(), timeout},
                                   {key::state(), state}},
                                  output, error);
}

bool CoreEngineKernel::fetchEngineStatus(const QString& engineId, QVariantMap& status)
{
    QVariantMap input;
    // An empty id is left out, so the request then names no engine at all.
    if (!engineId.isEmpty())
        input.insert(key::engineId(), engineId);
    QString error;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::EngineStatus, std::move(input), status, error);
}

// Waits for its result like the other commands, unlike scanFile, which books a request and gets
// its answer later.
bool CoreEngineKernel::scanReference(const QString& engineId, const QString& prefIn,
                                     const QString& prefSchemaVersion, quint64 timeout, QVariantMap& result,
                                     QString& error)
{
    return Internal::invokeKernel(m_extensionManager, ekm::mid::ScanReference,
                                  {{key::engineId(), engineId},
                                   {key::timeout(), timeout},
                                   {key::prefIn(), prefIn},
                                   // toDouble() gives 0 for a text that is not a number.
                                   {key::prefSchemaVersion(), prefSchemaVersion.toDouble()}},
                                  result, error);
}

// Sends the load input plus the force flag, which is present in both cases, true or false. As in
// loadEngine, the error text is dropped.
bool CoreEngineKernel::reloadEngine(const QString& engineId, const QString& targetVersion, bool force, int timeout,
                                    QVariantMap& result, const QString& engineConfig)
{
    QVariantMap input = engineInput(engineId, targetVersion, timeout, engineConfig);
    input.insert(key::force(), force);
    QString error;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::ReloadEngine, std::move(input), result, error);
}

// Sends no time-out, unlike the install, load and remove commands.
bool CoreEngineKernel::updateEngine(const QString& engineId, const QString& targetVersion, QString& error)
{
    QVariantMap output;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::UpdateEngine,
                                  {{key::engineId(), engineId}, {key::targetVersion(), targetVersion}}, output, error);
}

bool CoreEngineKernel::checkEngineDependency(const QString& engineId, const QString& targetVersion, int timeout,
                                             QString& error)
{
    QVariantMap output;
    return Internal::invokeKernel(
        m_extensionManager, ekm::mid::CheckEngineDependency,
        {{key::engineId(), engineId}, {key::targetVersion(), targetVersion}, {key::timeout(), timeout}}, output,
        error);
}

// Reports just whether the module accepted the command; output and error text are both dropped.
bool CoreEngineKernel::handleEngineAssets(const QString& engineId, const QString& targetVersion)
{
    QVariantMap output;
    QString error;
    return Internal::invokeKernel(m_extensionManager, ekm::mid::HandleEngineAssets,
                                  {{key::engineId(), engineId}, {key::targetVersion(), targetVersion}}, output, error);
}

// The first of the booked requests, which all work alike: true means accepted, and the outcome is
// added to the container later. The booking keeps a weak reference, so the caller has to hold the
// container until the answer is there.
bool CoreEngineKernel::detectFileType(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                      const QString& engineId, quint64 timeout, const QString& extension,
                                      const QString& metadata, QString& error)
{
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::DetectFileType,
                                         {{key::fileId(), fileId},
                                          {key::engineId(), engineId},
                                          {key::timeout(), timeout},
                                          {key::extension(), extension},
                                          {key::metadata(), metadata}},
                                         container, error);
}

bool CoreEngineKernel::scanFile(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                const QString& engineId, quint64 timeout, const QString& signature, QString& error,
                                const ContainerScanLimits& limits)
{
    QVariantMap input{{key::fileId(), fileId},
                      {key::engineId(), engineId},
                      {key::timeout(), timeout},
                      {key::signature(), signature}};
    // Each limit is tested for presence, not for its value: a limit set to 0 is sent as 0, and one
    // that is not set leaves its key out. The time limit is in milliseconds, though its key does
    // not say so.
    if (limits.maxDepth)
        input.insert(key::maxDepth(), *limits.maxDepth);
    if (limits.maxFiles)
        input.insert(key::maxFiles(), *limits.maxFiles);
    if (limits.maxSize)
        input.insert(key::maxSize(), *limits.maxSize);
    if (limits.maxTimeMs)
        input.insert(key::maxTime(), *limits.maxTimeMs);
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::ScanFile, std::move(input), container, error);
}

// Five text parameters follow each other from fileType to preference. Swapping two of them still
// compiles, so a caller has to be checked against the order of the keys below.
bool CoreEngineKernel::sanitizeFile(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                    const QString& engineId, quint64 timeout, bool skipHash, const QString& fileType,
                                    const QString& convertTo, const QString& fromToParameter,
                                    const QString& preferenceHash, const QString& preference, int ruleId,
                                    const QString& metadata, QString& error)
{
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::SanitizeFile,
                                         {{key::fileId(), fileId},
                                          {key::engineId(), engineId},
                                          {key::timeout(), timeout},
                                          {key::isSkipHash(), skipHash},
                                          {key::fileType(), fileType},
                                          {key::convertTo(), convertTo},
                                          {key::fromToParameter(), fromToParameter},
                                          {key::preferenceHash(), preferenceHash},
                                          {key::preference(), preference},
                                          {key::ruleId(), ruleId},
                                          {key::metadata(), metadata}},
                                         container, error);
}

// Takes the preference text without the hash of it that sanitizeFile sends along.
bool CoreEngineKernel::preventDataLeak(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                       const QString& engineId, quint64 timeout, bool skipHash,
                                       const QString& preference, const QString& metadata, QString& error)
{
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::PreventDataLeak,
                                         {{key::fileId(), fileId},
                                          {key::engineId(), engineId},
                                          {key::timeout(), timeout},
                                          {key::isSkipHash(), skipHash},
                                          {key::preference(), preference},
                                          {key::metadata(), metadata}},
                                         container, error);
}

bool CoreEngineKernel::applyYaraRule(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                     const QString& engineId, quint64 timeout, const QString& preference,
                                     QString& error)
{
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::ApplyYaraRule,
                                         {{key::fileId(), fileId},
                                          {key::engineId(), engineId},
                                          {key::timeout(), timeout},
                                          {key::preference(), preference}},
                                         container, error);
}

// The task type travels as a plain number and params as one text; neither is looked at here.
bool CoreEngineKernel::fetchCloudResult(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                        const QString& engineId, quint64 timeout, int taskType, const QString& params,
                                        const QString& id, QString& error)
{
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::CloudResult,
                                         {{key::fileId(), fileId},
                                          {key::engineId(), engineId},
                                          {key::timeout(), timeout},
                                          {key::taskType(), taskType},
                                          {key::params(), params},
                                          {key::id(), id}},
                                         container, error);
}

// The threshold comes before the signature, and both are texts, so a swap in a call would go
// unnoticed by the compiler.
bool CoreEngineKernel::fetchDetermineVulnerability(std::shared_ptr<EngineResultContainer> container,
                                                   const QString& fileId, const QString& engineId, quint64 timeout,
                                                   const QString& severityThreshold, const QString& signature,
                                                   QString& error)
{
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::DetermineVulnerability,
                                         {{key::fileId(), fileId},
                                          {key::engineId(), engineId},
                                          {key::timeout(), timeout},
                                          {key::severityThreshold(), severityThreshold},
                                          {key::signature(), signature}},
                                         container, error);
}

// Starts from archiveInput and adds the size limit, the file type and the whole password list in a
// single request, so the passwords are not tried one by one from here.
bool CoreEngineKernel::openArchive(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                   const QString& engineId, quint32 timeout, quint64 maxSize, const QString& fileType,
                                   const QStringList& passwords, const QString& name, QString& error)
{
    QVariantMap input = archiveInput(fileId, engineId, timeout, ekm::archive::open(), name);
    input.insert(key::maxSize(), maxSize);
    input.insert(key::fileType(), fileType);
    input.insert(key::passwords(), passwords);
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::Archive, std::move(input), container, error);
}

// Needs nothing beyond the common archive fields; the type alone asks for the password.
bool CoreEngineKernel::getArchivePassword(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                          const QString& engineId, quint32 timeout, const QString& name,
                                          QString& error)
{
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::Archive,
                                         archiveInput(fileId, engineId, timeout, ekm::archive::password(), name),
                                         container, error);
}

// Each call books one further request with an answer of its own. Apart from the common fields it
// carries the skip-hash flag.
bool CoreEngineKernel::nextArchive(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                   const QString& engineId, quint32 timeout, const QString& name, bool skipHash,
                                   QString& error)
{
    QVariantMap input = archiveInput(fileId, engineId, timeout, ekm::archive::next(), name);
    input.insert(key::isSkipHash(), skipHash);
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::Archive, std::move(input), container, error);
}

// Stopping is a booked request as well: its own answer goes to the container passed here, and a
// true result does not mean that the archive work has ended yet.
bool CoreEngineKernel::stopArchive(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                   const QString& engineId, quint32 timeout, const QString& name, QString& error)
{
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::Archive,
                                         archiveInput(fileId, engineId, timeout, ekm::archive::stop(), name),
                                         container, error);
}

// Builds its input by itself instead of using archiveInput, since there is a list of files and no
// single file id. It also books Compress and not the Archive event of the other steps. The file
// list is passed to be consumed and should not be used by the caller afterwards.
bool CoreEngineKernel::compressArchive(std::shared_ptr<EngineResultContainer> container, const QString& engineId,
                                       quint64 timeout, QVariantMap&& fileList, const QString& format,
                                       bool hasPassword, const QString& password, bool skipHash, QString& error)
{
    QVariantMap input{{key::engineId(), engineId},
                      {key::timeout(), timeout},
                      {key::type(), ekm::archive::compress()},
                      {key::fileList(), std::move(fileList)},
                      {key::format(), format},
                      {key::isSkipHash(), skipHash}};
    // A separate flag decides, so an empty password can still be sent and stays distinct from
    // having none.
    if (hasPassword)
        input.insert(key::password(), password);
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::Compress, std::move(input), container,
                                         error);
}

// The command and its input are handed to the module as texts and are neither parsed nor run here.
bool CoreEngineKernel::doExternalScan(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                      quint64 timeout, const QString& name, const QString& command,
                                      const QString& cmdInput, QString& error)
{
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::ExternalScan,
                                         externalInput(fileId, timeout, name, command, cmdInput), container, error);
}

bool CoreEngineKernel::doExternalAction(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                        quint64 timeout, const QString& name, const QString& command,
                                        const QString& cmdInput, QString& error)
{
    return Internal::bookRequestToEngine(m_extensionManager, ekm::event::ExternalAction,
                                         externalInput(fileId, timeout, name, command, cmdInput), container, error);
}

// Registers the caller's callback directly, without a result container. The input is empty, so the
// booking is not narrowed to one engine. The context has to stay valid for as long as the module
// may call back.
bool CoreEngineKernel::bookEventEngineStatusChanged(yvo_callback callback, void* context, QString& error)
{
    return Internal::bookCustomEvent(m_extensionManager, callback, context, ekm::event::EngineStatusChanged, {},
                                     error);
}

// Same contract as bookEventEngineStatusChanged, for another event; a caller that wants both has
// to book each one.
bool CoreEngineKernel::bookEventEngineRestartFailed(yvo_callback callback, void* context, QString& error)
{
    return Internal::bookCustomEvent(m_extensionManager, callback, context, ekm::event::EngineRestartFailed, {},
                                     error);
}

} // namespace tesk::core
