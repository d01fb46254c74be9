#pragma once

// What the slices of StoreScanStatusBlock share.

#include "core/results/storescanstatusblock.h"

#include "common/foundation/serviceregistry.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace tesk::rest {
class ConfigDb;
}

namespace tesk::core::scanresultdocument {

// The service of the registry; null without a registry or such a service.
template<typename T>
T* serviceOf(const ServiceRegistry* registry)
{
    return registry ? registry->get<T>() : nullptr;
}

// The stored details (a JSON object text) without the members named in
// excluded; empty when the text is not an object.
QVariantMap detailsWithout(const QString& json, const QStringList& excluded);
// The same of the details already parsed.
QVariantMap detailsWithout(QVariantMap details, const QStringList& excluded);

// The detected type of a request as its stored file-type details record
// it, in either of their two forms.
struct FileTypeFields
{
    QString type;
    QString description;
    QVariantList category;
    QString id;
    QVariantMap details;
};

// The stored file-type details (a JSON object text) as jsonToMap() reads
// them, and the type they record. Any thread.
struct FileTypeDetails
{
    QVariantMap details;
    FileTypeFields fields;
};
FileTypeDetails fileTypeDetailsOf(const QString& json);

// The stored JSON texts of a request that several sections of its document
// read, each parsed once per document; empty maps for texts that are not
// objects. A caller that has parsed the file-type details already passes
// them.
struct ParsedDetails
{
    explicit ParsedDetails(const ScanRequest& request, const QVariantMap* fileTypeDetails = nullptr);
    QVariantMap fileType;
    // What fileTypeOf() reads of fileType.
    FileTypeFields type;
    QVariantMap yara;
    QVariantMap vulnerability;
    QVariantMap dlp;
    QVariantMap sanitization;
    QVariantMap extraction;

private:
    ParsedDetails(const ScanRequest& request, FileTypeDetails fileTypeDetails);
};

// StoreScanStatusBlock::createMap() of a request with its details parsed.
QVariantMap documentOf(const ScanRequest& request, const ParsedDetails& details,
                       const workflow::WorkflowContext& context, bool completeProcess, bool selfOnly,
                       const rest::Rule* rule);

// The type the request's stored file-type details record.
FileTypeFields fileTypeOf(const ScanRequest& request);
// The same of the details already parsed.
FileTypeFields fileTypeOf(const QVariantMap& details);
// "file_info" of the request with the type its file-type details record.
QVariantMap fileInfoOf(const ScanRequest& request, const FileTypeFields& type);

// The request's engine results (empty without a scan database) and the
// worst of their verdicts, the first of equal rank; In Progress for none.
QList<ScanResult> engineResultsOf(ScanDb* scanDb, const ScanRequest& request);
Verdict worstVerdictOf(const QList<ScanResult>& results);
// One engine's member of "scan_details".
QVariantMap engineResultMap(const ScanResult& result);

// The milliseconds between two instants, 0 when the second is not later.
quint64 elapsedBetween(quint64 from, quint64 to);
// From the end of the upload (and, but for an extracted file, of the
// hashing) to the scan start; 0 before the start and for a start earlier.
quint64 queueTimeOf(const ScanRequest& request);
// The owner's full name; empty for user 0, without a user store and for a
// user that no longer exists.
QString userNameOf(const ServiceRegistry* registry, quint32 userId);
// The same from the user store of the configuration store.
QString userNameOf(rest::ConfigDb* configDb, quint32 userId);
// "download_info" of a request fetched from a URL: "url", "status" (empty
// for a state without a name), "error_detail" when there is one; with
// withProgress, a running download's "progress" and "downloaded" too.
QVariantMap downloadInfoOf(const ScanRequest& request, bool withProgress);
// The ancestors of the request, nearest first, as {"display_name",
// "data_id"}, walking up from the data id from with the request's type.
// The walk ends where the database knows no parent, at a data id in seen,
// which could only loop (logged), and after maxLevels ancestors (logged),
// so that stored links cannot hold a reply.
QVariantList ancestorsOf(const ScanDb& scanDb, const ScanRequest& request, const QString& from, QSet<QString> seen,
                         int maxLevels);

} // namespace tesk::core::scanresultdocument
