#pragma once

// What the slices of StoreScanStatusBlock share.

#include "core/results/storescanstatusblock.h"

#include "common/foundation/serviceregistry.h"

#include <QtCore/QStringList>
#include <QtCore/QVariant>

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
FileTypeFields fileTypeOf(const ScanRequest& request);

// The request's engine results (empty without a scan database) and the
// worst of their verdicts, the first of equal rank; In Progress for none.
QList<ScanResult> engineResultsOf(ScanDb* scanDb, const ScanRequest& request);
Verdict worstVerdictOf(const QList<ScanResult>& results);

} // namespace tesk::core::scanresultdocument
