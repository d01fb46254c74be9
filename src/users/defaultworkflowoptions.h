#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

// The built-in workflow templates and the option values every workflow
// template starts from. Immutable values built at program start; any thread
// may read them.
namespace tesk::rest {

// Names of the built-in workflow templates.
inline const QString DEFAULT_WF = QStringLiteral("Default");
inline const QString SKIP_IMAGES_WF = QStringLiteral("Skip images");
inline const QString EXECUTABLES_ONLY_WF = QStringLiteral("Executables only");

// Option keys of the size limits, in mebibytes of 1,048,576 bytes.
inline const QString SCAN_MAX_FILE_SIZE_KEY = QStringLiteral("scan.filescan.max_file_size");
inline const QString SCAN_MAX_DOWNLOAD_FILE_SIZE_KEY = QStringLiteral("scan.filescan.max_download_size");
constexpr quint64 SCAN_MAX_FILE_SIZE_DEFAULT = 200;

// The default of every workflow option, keyed by the option's dotted key.
// The value types are part of the table: they decide how the values are
// written to JSON (the size limits are unsigned 64-bit, the time-outs of
// archive handling and file scanning reals).
extern const QVariantMap DEFAULT_WF_OPTS;

// One-row file-type filter lists of the allow-list ("extension" is a
// regular expression): every image type, and every type but executables.
extern const QVariantList DF_WO_IMAGE_OPTS;
extern const QVariantList DF_ONLY_EXE_OPTS;

// DEFAULT_WF_OPTS with the file-type allow-list switched on and set to the
// preset of "Skip images", respectively "Executables only".
QVariantMap getDefaultWOImagesWorkflowOptions();
QVariantMap getDefaultOnlyExecutablesWorkflowOptions();

// The shipped default scan definition, a resource of the core readable once
// tesk::core::initCoreWorkflows() has run.
inline const QString DEFAULT_WORKFLOW_RESOURCE = QStringLiteral(":/workflows/filescan_all.workflow");

// The top-level object of the default scan definition, read anew on every
// call; the second form reads the definition at that path. A file that
// does not open, is empty, is not JSON or holds no object gives an empty
// map. Never throws or logs; any thread.
QVariantMap getDefaultWorkflowContent();
QVariantMap getDefaultWorkflowContent(const QString& path);

} // namespace tesk::rest
