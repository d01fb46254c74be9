#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

// The REST view of the YARA rule sources, through the store
// (YaraRulesFeature) of the run's registry. Both run on their workflow's
// thread and call the store synchronously; neither replies, logs or starts
// a generation. Without the store both return false.

// Writes into the variable "output" names {"local_sources": [...],
// "http_sources": [...]}, one {"source", "state", "last_update" (ms)} per
// stored source of that type; sources of any other type are left out. A
// failed read gives two empty lists.
class YaraGetSourcesBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit YaraGetSourcesBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("YaraGetSources"); }
    bool run() override;
};

// Makes the stored sources those of "input" (a map with exactly the lists
// "local_sources" and "http_sources" of {"source", "state"} maps): a source
// not stored is inserted with the type of its list, a stored one gets the
// new state (its type stays), and the stored ones not listed are removed.
// A refused input leaves {"err": reason} in the variable "error" names and
// returns false; sources handled before a refused source stay written, and
// then nothing is removed.
class YaraUpdateSourcesBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit YaraUpdateSourcesBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("YaraUpdateSources"); }
    bool run() override;

    // Whether the map has a non-empty "source" and a non-empty "state" as text.
    static bool validateSource(const QVariantMap& source);
};

} // namespace tesk::core
