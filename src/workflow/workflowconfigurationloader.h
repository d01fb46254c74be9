#pragma once

#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <memory>
#include <shared_mutex>

namespace tesk::workflow {

class WorkflowConfiguration;

// Turns workflow definitions (files or JSON objects) into configurations.
// Parsed configurations live in a process-wide cache keyed by the compact
// JSON text of the definition, so equal definitions share one object; the
// cache owns them until the process ends and callers keep plain pointers.
// Every call may come from any thread at the same time. Malformed
// definitions throw tesk::Exception (code 0) and leave the caches unchanged.
class WorkflowConfigurationLoader
{
public:
    WorkflowConfigurationLoader();
    // Releases the path index, never the configurations.
    virtual ~WorkflowConfigurationLoader();
    WorkflowConfigurationLoader(const WorkflowConfigurationLoader&) = delete;
    WorkflowConfigurationLoader& operator=(const WorkflowConfigurationLoader&) = delete;

    // The configuration of a definition file, read once per path and named
    // after it.
    virtual const WorkflowConfiguration* load(const QString& path);
    // Reads and parses the file without the path index; names the
    // configuration after the path.
    const WorkflowConfiguration* loadConfigFromFile(const QString& path);
    // The configuration of a definition given as JSON, named "workflow".
    virtual const WorkflowConfiguration* loadFromJson(const QJsonObject& definition);

    // Parses a definition given as JSON into a configuration of its own,
    // named "workflow", that enters no cache: for definitions that are only
    // checked, never run. The caller owns the result.
    static std::unique_ptr<WorkflowConfiguration> parseUncached(const QJsonObject& definition);

    // The trace line of a load of the path (DUMP 109), for a caller that
    // holds what a load of it gives.
    static void logLoad(const QString& path);

private:
    QHash<QString, const WorkflowConfiguration*> m_pathCache;
    std::shared_mutex m_pathCacheLock;
};

} // namespace tesk::workflow
