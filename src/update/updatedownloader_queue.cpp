// The online update downloader: from the metadescriptor to the download
// queue, and the start of each download.
#include "update/updatedownloader.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/network/downloadoptions.h"
#include "common/foundation/network/httpdownloader.h"
#include "common/foundation/util/yamlstream.h"
#include "common/foundation/version.h"
#include "update/logcategory.h"
#include "update/metadescriptor.h"
#include "update/updatepool.h"

#include <QtCore/QFileInfo>
#include <QtCore/QUrlQuery>

#include <algorithm>

namespace tesk::update {

namespace {

// Name of the query item that updateUrlWithStandardQueryParams adds to the metadescriptor URL and
// to package URLs flagged standardQuery.
const QString VERSION_QUERY_ITEM = QStringLiteral("version");
// Downloaded update files are the core's alone.
constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;

} // namespace

// Items already in the query stay and the version is appended, not replaced: "a=1" becomes
// "a=1&version=...". Running this twice on one URL would leave two version items, so both callers
// apply it once per record, before the URL is resolved against a base.
void UpdateDownloader::updateUrlWithStandardQueryParams(QUrl& url)
{
    QUrlQuery query(url);
    query.addQueryItem(VERSION_QUERY_ITEM, getVersion());
    url.setQuery(query);
}

// Blocks until the answer is stored under the record's target path, then passes the closed file to
// the caller as its owner. baseUrl is an output, set to the downloader's base address; getPackages
// takes such an address to resolve relative package URLs. A failed download ends in the exception,
// so a returned pointer is never null.
std::unique_ptr<QFile> UpdateDownloader::getMetadata(QUrl& baseUrl)
{
    const RemoteFile record = pool->getMetaDescriptor();
    QUrl url = record.url;
    updateUrlWithStandardQueryParams(url);
    auto file = std::make_unique<QFile>(record.targetPath);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate, ownerOnly)) {
        TESK_LOG(Log::WARNING, 621, updateLogCategory(), QStringLiteral("File could not be opened for writing"),
                 Log::createLogParameter(QStringLiteral("file_name"), file->fileName()));
    }
    baseUrl = downloader->getBaseAddress();
    // Only a relative record URL changes here; an absolute one comes back from resolved() as it
    // was.
    url = baseUrl.resolved(url);
    DownloadOptions options;
    // Starts at 0, so a transfer that reports no status passes the test below once waitForDownload
    // succeeds, while a 404 whose body arrived completely still fails.
    int status = 0;
    options.httpStatus = &status;
    // An error page is no metadescriptor: the answer must be a success.
    if (downloader->waitForDownload(url, file.get(), options) && status < 400) {
        file->close();
        TESK_LOG(Log::INFO, 622, updateLogCategory(), QStringLiteral("Metadescriptor received"),
                 Log::createLogParameter(QStringLiteral("file_name"), file->fileName()),
                 Log::createLogParameter(QStringLiteral("url"), record.url.toString()));
        return file;
    }
    throw Exception(QStringLiteral("Could not download metadescriptor"), 0);
}

// Takes ownership of the file, which is therefore freed on each way out, exceptions included; the
// caller must not touch the pointer again. A null baseUrl is allowed and leaves relative package
// URLs unresolved.
void UpdateDownloader::handleMetadescriptor(QFile* taken, const QUrl* baseUrl)
{
    std::unique_ptr<QFile> file(taken);
    TESK_LOG(Log::DEBUG, 322, updateLogCategory(), QStringLiteral("Parsing metadescriptor"),
             Log::createLogParameter(QStringLiteral("file"), file->fileName()));
    // QFile refuses to open a file that is already open, so it is closed first whatever state it
    // arrives in.
    file->close();
    if (!file->open(QIODevice::ReadOnly)) {
        TESK_LOG(Log::DEBUG, 932, updateLogCategory(), QStringLiteral("Error opening metadescriptor"),
                 Log::createLogParameter(QStringLiteral("file"), file->fileName()));
        throw Exception(QStringLiteral("Could not open metadescriptor, file open resulted error"), 0);
    }
    const QByteArray document = readUntilDocument(file.get(), 2);
    TESK_LOG(Log::DEBUG, 933, updateLogCategory(), QStringLiteral("Metadescriptor content"),
             Log::createLogParameter(QStringLiteral("document"), document));
    // The text now lives in document, so the file is released before parsing, which may throw.
    file.reset();

    MetaDescriptor metaDescriptor(document);
    TESK_LOG(Log::DUMP, 857, updateLogCategory(), QStringLiteral("Parsing metadescriptor"),
             Log::createLogParameter(QStringLiteral("document"), document));
    metaDescriptor.parse();
    TESK_LOG(Log::DEBUG, 934, updateLogCategory(), QStringLiteral("Gathering packages to download"));
    getPackages(metaDescriptor, baseUrl);
}

void UpdateDownloader::getPackages(const MetaDescriptor& metaDescriptor, const QUrl* baseUrl)
{
    RemoteFileList list = pool->getPackageDownloadList(metaDescriptor);
    // Sorted by the whole URL without regard to case, so the queue order does not depend on the
    // order in which the pool lists the packages.
    std::sort(list.begin(), list.end(), [](const RemoteFile& a, const RemoteFile& b) {
        return QString::compare(a.url.toString(), b.url.toString(), Qt::CaseInsensitive) < 0;
    });
    TESK_LOG(Log::DEBUG, 935, updateLogCategory(), QStringLiteral("Updates to download"),
             Log::createLogParameter(QStringLiteral("total"), list.size()));
    for (RemoteFile& record : list) {
        if (record.standardQuery)
            updateUrlWithStandardQueryParams(record.url);
        if (baseUrl && record.url.isRelative())
            record.url = baseUrl->resolved(record.url);
        queue.append(record);
    }
    countDownloads();
    getNextPackage_slot();
    // With nothing listed, no download will ever finish and report the end of the check, so it is
    // reported here.
    if (list.isEmpty())
        updateFinished();
}

// Fills the free download slots from the front of the queue. Both conditions are tested anew on
// each turn, because a file that cannot be opened makes getUpdateResource drop the queued records
// of the same package too.
void UpdateDownloader::getNextPackage_slot()
{
    bool dropped = false;
    while (downloads.size() < MAX_DOWNLOADS && !queue.isEmpty()) {
        const RemoteFile record = queue.takeFirst();
        TESK_LOG(Log::DEBUG, 4871, updateLogCategory(), QStringLiteral("Pick next package from queue and start downloading"),
                 Log::createLogParameter(QStringLiteral("url"), record),
                 Log::createLogParameter(QStringLiteral("downloading"), downloads.values()),
                 Log::createLogParameter(QStringLiteral("queue"), queue));
        // getUpdateResource returns nothing; an unchanged count is the sign that it started no
        // additional download. A record that replaces a running one of the same path leaves the
        // count alone as well and merely causes an extra finishWhenIdle call.
        const qsizetype before = downloads.size();
        getUpdateResource(record);
        dropped = dropped || downloads.size() == before;
    }
    countDownloads();
    // A file that could not even be opened ends its package; the check
    // must not wait for it.
    if (dropped)
        finishWhenIdle();
}

void UpdateDownloader::getUpdateResource(const RemoteFile& record)
{
    TESK_LOG(Log::DEBUG, 623, updateLogCategory(), QStringLiteral("Download of update resource is initiated"),
             Log::createLogParameter(QStringLiteral("url"), record.url),
             Log::createLogParameter(QStringLiteral("path"), record.targetPath));
    auto device = std::make_unique<QFile>(record.targetPath);
    // ReadWrite does not truncate, so bytes already stored under this path survive the opening,
    // and the position is set to the start.
    if (!device->open(QIODevice::ReadWrite, ownerOnly) || !device->seek(0)) {
        TESK_LOG(Log::WARNING, 624, updateLogCategory(), QStringLiteral("File could not be opened for writing"),
                 Log::createLogParameter(QStringLiteral("file"), record.targetPath));
        failPackage(QFileInfo(record.targetPath).absoluteDir());
        return;
    }
    // A download replaced under the same path keeps running into its own file.
    downloads.insert(record.targetPath, record);
    DownloadOptions options;
    options.expectedSize = record.size;
    options.retries = qint32(record.retry);
    // From here the raw pointer travels with the download until fileReceived_slot wraps it again.
    // It is registered before download() is called, since the reception looks the file up by its
    // name.
    QFile* const raw = device.release();
    devices.insert(record.targetPath, raw);
    downloader->download(record.url, raw, options);
}

} // namespace tesk::update
