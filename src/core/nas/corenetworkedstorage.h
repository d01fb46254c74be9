#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::core {

class CoreNetworkedStorageRequest;

// The request methods of the network storage, sent as their names; a value
// outside them is sent as an empty text.
enum class HTTPMethod : quint8 {
    GET = 0,
    POST = 1,
    PUT = 2,
    DELETE = 3,
    HEAD = 4,
};

// The core's client of the network-storage module "nsh2", and the owner of
// the local work folder ("<data directory>/nas") into which files fetched
// from the storage are placed.
//
// Every call is one extension message made on the calling thread; the
// client takes no lock and keeps no state per request, so any thread may
// open and drive requests at once after init(). The module's later answers
// to an opened request arrive on its threads and are handed to the request
// object (CoreNetworkedStorageRequest), which the opener owns alone: the
// module holds only a weak reference to it, in a context cell that the
// client frees on the module's end-of-stream event (or at once when the
// booking is refused).
//
// Failures of the module come back as false with its error text.
// Exceptions of the extension manager (module not loaded, a missing entry
// point) are not caught and reach the caller.
class CoreNetWorkedStorage : public QObject
{
    Q_OBJECT

public:
    // Sets the work folder path; touches nothing on disk.
    explicit CoreNetWorkedStorage(const QString& dataDirectory);
    // Removes the work folder with everything in it.
    ~CoreNetWorkedStorage() override;

    QString getNasFolderPath() const;

    // Empties the work folder (creating it and its parents when missing),
    // keeps the manager (not owned; it outlives the client) and books the
    // end-of-stream event; returns whether that booking was accepted. A
    // failure to clean or create the folder is not reported.
    bool init(tesk::Extension::ExtensionManager* manager);

    // Opens a request; request receives a new object bound to this client
    // (whatever it held is released) even when the module refuses, in which
    // case it never gets an answer and the result is false with the
    // module's error.
    bool initiateRequest(const QString& url, HTTPMethod method, QVariantMap&& headers,
                         std::shared_ptr<CoreNetworkedStorageRequest>& request, QString& error);
    // Sends one piece of a request body. On success error holds the
    // "error" text of the module's output (empty when it sent none).
    bool attachChunk(unsigned long connectionIndex, int streamId, QByteArray&& piece, QString& error);
    bool attachChunk(unsigned long connectionIndex, int streamId, const QByteArray& piece, QString& error);
    // Ends the request body (cancel false) or cancels the request; error
    // as for attachChunk().
    bool completeRequest(unsigned long connectionIndex, int streamId, bool cancel, QString& error);
    // Tells the module that the reader took one body piece of the response,
    // so that it sends the next; error as for attachChunk().
    bool takeResponsePiece(unsigned long connectionIndex, int streamId, QString& error);

private:
    bool _bookEndStream();
    void _cleanupNasFolder();

    QString nasFolderPath;
    tesk::Extension::ExtensionManager* extensionManager = nullptr;
};

} // namespace tesk::core
