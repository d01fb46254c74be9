#pragma once

#include "common/foundation/thread/eventloopthread.h"
#include "update/packagedescriptor.h"

#include <QtCore/QDir>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QTimer>

namespace tesk::update {

class UpdatePool;

// Publishes the updater packages (ids beginning with "quenta-updater" or
// "client-updater") as plain files in the web front end's static-content
// folder, with an unsigned "metadescriptor" beside them that lists every
// package published there. Per package id a folder holds the engine
// package's archive and "enginepackagedescriptor.yml", the database
// package's "dbpackagedescriptor.yml" and its content files under their
// hashes in "files".
//
// The pool's packageReady_signal announcements of updater packages are
// queued; once none has arrived for 5000 ms, one run exports the latest
// package of each queued id from the pool's stores and rewrites the
// metadescriptor from the whole folder.
//
// Every published file is written under a temporary name in its folder and
// renamed into place, readable by the front end's workers (files 0644,
// folders 0755, whatever the umask); a package's descriptor is renamed last,
// only once all of its archive or files are in place, and a database's
// files that the new version no longer lists are deleted only after that,
// so a failed entry leaves the previously published version whole.
//
// Threads: an event-loop thread of its own; the announcements arrive
// queued and the timer lives there, so the queue and the folder are touched
// by that thread only. The pool is not owned and must outlive the exporter.
// Failures inside a run are logged ("common.update") and never passed on.
class UpdatePackageExporter : public EventLoopThread
{
public:
    // exportPath: the static-content folder, created with its missing
    // parents. Connects the pool's packageReady_signal; starts nothing.
    // Throws tesk::Exception (code 0) "Can't create path for static content:
    // '<path>'" when the path is empty or the folder cannot be created.
    UpdatePackageExporter(const QString& exportPath, UpdatePool* pool);
    // Stops the thread and waits for it; entries still queued are dropped.
    ~UpdatePackageExporter() override;

    // Queues the announcement of an updater package (any other id is
    // ignored without a log line) and restarts the 5000 ms timer. The
    // exporter's thread.
    void packageReady_slot(const QString& packageId, tesk::update::ContentType content);
    // One run: every queued entry in arrival order, then the metadescriptor.
    // The exporter's thread.
    void export_slot();

protected:
    // The timer belongs to the exporter's thread and is stopped there.
    void deinit() override;

private:
    friend class UpdatePackageExporterTestAccess;

    // Each returns whether the entry's files are all in place.
    void exportPackage(const QString& packageId, ContentType content);
    bool exportEngine(const QString& packageId, const QDir& destination, const QDir& source,
                      const PackageDescriptor& descriptor);
    bool exportDatabase(const QString& packageId, const QDir& destination, const QDir& source,
                        const PackageDescriptor& descriptor);
    // Deletes the files below destination/files that the descriptor does not
    // name by hash.
    void removeUnNeededFiles(const QString& packageId, const QDir& destination, const PackageDescriptor& descriptor);
    void generateMetadescriptor();

    QDir exportDir;
    UpdatePool* pool;
    QTimer exportTimer;
    QList<QPair<QString, ContentType>> exportQueue;
};

} // namespace tesk::update
