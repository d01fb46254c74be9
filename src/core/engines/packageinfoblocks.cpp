/*
 * Looks up one package in the update pool and spreads its record, its absolute file paths and
 * facts of its descriptor over flat context variables. Both runs share the path through
 * readRequest, the state test, the pool lookup and a Writer, which joins the output name with each
 * suffix. They part at the descriptor: the engine run writes id, version and state first and then
 * parses, while the database run holds these back until the parse has succeeded. Nothing is undone
 * on a failure, so the order of the writes decides what later blocks find set.
 */
#include "core/engines/packageinfoblocks.h"

#include "common/foundation/exception.h"
#include "core/engines/enginekernelframe.h"
#include "core/update/coreupdatepool.h"
#include "update/packagedescriptor.h"
#include "update/packageplatform.h"
#include "update/updatecommon.h"

#include <QtCore/QDir>

namespace tesk::core {

namespace packageinfo {

using tesk::workflow::BlockOption;
using enginekernel::ENGINE_OPTION;

const QString OUTPUT_OPTION = QStringLiteral("output");
const QString STATE_OPTION = QStringLiteral("state");
const QString VERSION_OPTION = QStringLiteral("version");

const QString STATE_NOT_VALID = QStringLiteral("Option state is not valid type.");

// Declares the three options that readRequest reads, so the two have to change together. The
// output name is a literal, while state and engine are references.
void declareOptions(tesk::workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    block.addBlockOption(STATE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

// What both blocks read first, in this order.
struct Request
{
    QString output;
    QString engine;
    update::PackageState state = update::unknownPackageState;
};

// An unknown state name is not reported here; each run tests request.state itself, because its log
// line carries its own number, 297 or 425.
Request readRequest(tesk::workflow::BaseWorkflowBlock& block)
{
    Request request;
    request.output = block.getBlockOptionValue(OUTPUT_OPTION).toString();
    request.engine = block.getBlockOptionValue(ENGINE_OPTION).toString();
    request.state = update::stateStringToValue(block.getBlockOptionValue(STATE_OPTION).toString());
    return request;
}

// Writes the flat variables "<output><suffix>".
class Writer
{
public:
    // Output name and directory are copied, so a temporary directory may be passed; the context is
    // held by reference and has to outlive the writer.
    Writer(tesk::workflow::WorkflowContext& context, const QString& output, const QDir& directory)
        : m_context(context)
        , m_output(output)
        , m_directory(directory)
    {
    }

    // The dot belongs to the name and makes no nesting: output "pkg" with suffix ".id" sets the
    // single variable "pkg.id".
    void write(const char* suffix, const QVariant& value) const
    {
        m_context.insert(m_output + QLatin1String(suffix), value);
    }
    // An already absolute path comes back unchanged, a relative one is joined to the directory.
    // Whether the file exists is not checked.
    QString absolute(const QString& path) const { return m_directory.absoluteFilePath(path); }

private:
    tesk::workflow::WorkflowContext& m_context;
    const QString m_output;
    const QDir m_directory;
};

// Reads the platform out of the id itself, by letting parseId split a PackageInfo in which just
// the id was filled in. An id of the wrong form throws out of here, so the place of the call in a
// run decides how many variables are already set.
QString platformOf(const QString& engineId)
{
    update::PackageInfo info;
    info.id = engineId;
    info.parseId();
    return update::platformToString(info.platform);
}

} // namespace packageinfo

GetEngineInfoBlock::GetEngineInfoBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packageinfo;
    declareOptions(*this);
    // When absent, the value reads as an empty string, which the pool takes as any version.
    addBlockOption(VERSION_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

GetEngineInfoBlock::~GetEngineInfoBlock() = default;

bool GetEngineInfoBlock::run()
{
    using namespace packageinfo;
    const Request request = readRequest(*this);
    const QString version = getBlockOptionValue(VERSION_OPTION).toString();
    const QString className = QStringLiteral("GetEngineInfoBlock");
    // Tested before the pool is looked up, so a bad state name is reported even when the pool is
    // missing, and does not reach getEnginePackage.
    if (int(request.state) < 0) {
        enginekernel::logMessage(Log::WARNING, {297, STATE_NOT_VALID},
                                 [&] { return enginekernel::blockParameters(*this, className); });
        return false;
    }
    auto* pool = requiredService<UpdatePool>(blockName());
    if (!pool)
        return false;
    const update::Package package = pool->getEnginePackage(request.engine, request.state, version);
    // A package object comes back even when none matched; its empty engine id is the sign.
    if (package.engineId.isEmpty()) {
        enginekernel::logMessage(Log::DEBUG, {298, QStringLiteral("No engine with such id")}, [&] {
            return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("engine.id"), request.engine)}
                 + enginekernel::blockParameters(*this, className);
        });
        return false;
    }
    const Writer out(m_context, request.output, pool->getEnginesDir());
    const QString descriptorPath = out.absolute(package.descriptorPath);
    out.write(".archive", out.absolute(package.archivePath));
    out.write(".descriptor", descriptorPath);
    out.write(".id", package.engineId);
    out.write(".type", package.type);
    out.write(".downloadTime", package.downloadTime);
    out.write(".version", package.version);
    out.write(".state", update::stateValueToString(package.state));
    // A descriptor that cannot be read or verified leaves the block.
    update::PackageDescriptor descriptor(descriptorPath, false);
    // Declared outside the try, since the writes and the log line after it need them. The
    // descriptor object stands outside too, so an exception from its constructor is not turned
    // into ERROR 1042.
    bool custom = false;
    bool customDbUpdatable = false;
    try {
        // The two getters are inside the try as well, so a failure in either gives the same ERROR
        // 1042. Both flags are known before the first is written, so that path sets none of the
        // descriptor's facts and the seven variables above remain.
        descriptor.parse();
        custom = descriptor.isCustomEngine();
        customDbUpdatable = descriptor.isCustomDbUpdatable();
    } catch (const tesk::Exception&) {
        enginekernel::logMessage(
            Log::ERROR, {1042, QStringLiteral("Invalid descriptor found when generating engine info")}, [&] {
                return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("descriptorPath"),
                                                                        descriptorPath)};
            });
        return false;
    }
    out.write(".custom", custom);
    out.write(".customDbUpdatable", customDbUpdatable);
    out.write(".dbApi", descriptor.dbApi);
    // platformOf runs before the insert, so an id it rejects leaves ten variables set, no
    // ".platform" and no DEBUG 299.
    out.write(".platform", platformOf(package.engineId));
    enginekernel::logMessage(Log::DEBUG, {299, QStringLiteral("Engine info generated")}, [&] {
        return QList<Log::LogParameter>{
            Log::createLogParameter(OUTPUT_OPTION, request.output),
            Log::createLogParameter(QStringLiteral("archive"), package.archivePath),
            Log::createLogParameter(QStringLiteral("descriptor"), package.descriptorPath),
            Log::createLogParameter(QStringLiteral("id"), package.engineId),
            Log::createLogParameter(QStringLiteral("state"), int(package.state)),
            Log::createLogParameter(QStringLiteral("downloadTime"), package.downloadTime),
            Log::createLogParameter(QStringLiteral("version"), package.version),
            Log::createLogParameter(QStringLiteral("type"), package.type),
            Log::createLogParameter(QStringLiteral("custom"), custom),
            Log::createLogParameter(QStringLiteral("customDbUpdatable"), customDbUpdatable)};
    });
    return true;
}

GetDatabaseInfoBlock::GetDatabaseInfoBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    // There is no version option here: getDatabasePackage picks by engine and state alone.
    packageinfo::declareOptions(*this);
}

GetDatabaseInfoBlock::~GetDatabaseInfoBlock() = default;

bool GetDatabaseInfoBlock::run()
{
    using namespace packageinfo;
    const Request request = readRequest(*this);
    const QString className = QStringLiteral("GetDatabaseInfoBlock");
    if (int(request.state) < 0) {
        enginekernel::logMessage(Log::WARNING, {425, STATE_NOT_VALID},
                                 [&] { return enginekernel::blockParameters(*this, className); });
        return false;
    }
    auto* pool = requiredService<UpdatePool>(blockName());
    if (!pool)
        return false;
    const update::Package package = pool->getDatabasePackage(request.engine, request.state);
    if (package.engineId.isEmpty()) {
        enginekernel::logMessage(Log::DEBUG, {426, QStringLiteral("No database with such id")}, [&] {
            return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("database.id"), request.engine),
                                            Log::createLogParameter(QStringLiteral("id"), workflowId()),
                                            Log::createLogParameter(STATE_OPTION, int(request.state)),
                                            Log::createLogParameter(QStringLiteral("block"), className)};
        });
        return false;
    }
    // Logged before the descriptor is opened, so this line says that the package was found; a
    // descriptor failure can still follow it. In the engine block DEBUG 299 comes last instead.
    enginekernel::logMessage(Log::DEBUG, {427, QStringLiteral("Database info generated")}, [&] {
        return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("archive"), package.archivePath),
                                        Log::createLogParameter(QStringLiteral("descriptor"), package.descriptorPath),
                                        Log::createLogParameter(QStringLiteral("id"), package.engineId),
                                        Log::createLogParameter(QStringLiteral("state"), int(package.state)),
                                        Log::createLogParameter(QStringLiteral("downloadTime"), package.downloadTime),
                                        Log::createLogParameter(QStringLiteral("version"), package.version)};
    });
    const Writer out(m_context, request.output, pool->getDatabasesDir());
    const QString descriptorPath = out.absolute(package.descriptorPath);
    out.write(".archive", out.absolute(package.archivePath));
    out.write(".descriptor", descriptorPath);
    out.write(".folder", out.absolute(package.folder));
    out.write(".generated", package.generated);
    // Worked out before the try, so a malformed id leaves the block as an exception and is not
    // logged as a descriptor failure.
    const QString platform = platformOf(package.engineId);
    try {
        // Constructed inside the try, unlike in the engine block, so reading and signature
        // failures are caught here too. The flag is true for a generated package and turns the
        // signature check off.
        update::PackageDescriptor descriptor(descriptorPath, package.generated);
        descriptor.parse();
        // From here on the parse has succeeded; a descriptor failure before this point leaves just
        // the four variables above.
        out.write(".id", package.engineId);
        out.write(".downloadTime", package.downloadTime);
        out.write(".version", package.version);
        out.write(".state", update::stateValueToString(package.state));
        out.write(".platform", platform);
        out.write(".type", package.type);
        out.write(".dbApi", descriptor.dbApi);
        return true;
    } catch (const tesk::Exception& exception) {
        // A package that is already downloaded counts as unfinished too. The state is the one the
        // pool returned above, not a fresh one, so a change made meanwhile does not alter the log
        // level.
        const bool unfinished
            = package.state == update::PackageState::downloading || package.state == update::PackageState::downloaded;
        const auto parameters = [&] {
            return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("message"), exception.message())};
        };
        if (unfinished) {
            enginekernel::logMessage(Log::INFO,
                                     {4756, QStringLiteral("Parsing metadescriptor unsuccessfully. Metadescriptor's "
                                                           "download has not finished yet")},
                                     parameters);
        } else {
            enginekernel::logMessage(Log::WARNING, {4757, QStringLiteral("Parsing metadescriptor unsuccessfully")},
                                     parameters);
        }
        return false;
    }
}

} // namespace tesk::core
