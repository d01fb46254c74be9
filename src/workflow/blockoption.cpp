#include "workflow/blockoption.h"

namespace tesk::workflow {

BlockOption::BlockOption(const QString& name, const Ordinality& ordinality, const Values& value, const Types& type)
    : name(name)
    , ordinality(ordinality)
    , value(value)
    , type(type)
{
}

} // namespace tesk::workflow
