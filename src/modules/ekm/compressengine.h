#pragma once

#include "archivesupport.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::ekm {

class ResourceStore;

// The built-in compression engine (engine type 11) on libarchive's writer:
// builds an archive of stored files into a new resource of the store, which
// then belongs to the caller. Only zip archives are encrypted.
//
// Every method may run on any thread at once.
class CompressEngine
{
public:
    explicit CompressEngine(ResourceStore& store);

    static QString engineId();
    // The status map, with "compression_support" in the features and
    // "encrypted_supported_types".
    static QVariantMap statusMap();

    // The answer to a 2091 request: "result", "resource_id", "signature"
    // (the archive's SHA-256), "error_info" and "duration". "file_list" maps
    // keys to {"file_id", "file_name" (percent-encoded), "extra_info" (JSON
    // text; "symlink" true makes a link to its "target")}; "format" is one of
    // the "to" formats (zip when empty); "password" encrypts.
    QVariantMap compress(const QVariantMap& input, const WorkLimit& limit);

private:
    ResourceStore& m_store;
};

} // namespace tesk::ekm
