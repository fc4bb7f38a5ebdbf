#pragma once

#include "core/core.hpp"

#include <cstdint>
#include <vector>

namespace velmora::spoken_words {

namespace nb = nanobind;

// Objects the module looks up once at import and keeps for the life of the process.
struct Imports {
    nb::handle deepcopy;       // copy.deepcopy
    nb::handle shallow_copy;   // copy.copy
    nb::handle asdict;         // dataclasses.asdict
    nb::handle shorten;        // textwrap.shorten
    nb::handle bisect_left;
    nb::handle bisect_right;
    nb::handle np_array;
    nb::handle named_entity;   // the record class of this module
    nb::handle entity_fields;  // tuple of the record's field names, in order
    nb::handle transcript_interface;
};
Imports &imports();

// The record class, and the conversions TranscriptObject needs from it.
nb::object named_entity_class(const core::Module &mod);
// copy.deepcopy of a list of records.
nb::object copy_records(nb::handle records);
// dataclasses.asdict of one record.
nb::object record_as_dict(nb::handle record);

// copy.deepcopy of the stored word list and of the stored timestamp list.
nb::object copy_words(nb::handle words);
nb::object copy_timestamps(nb::handle timestamps);
nb::object deep_copy(nb::handle obj);

// The start and end columns of a timestamp list when every element is an exact
// tuple or list of two exact ints (not bools) that fit in int64, the case in
// which NumPy would make an int64 array of it; false otherwise.
struct TimestampColumns {
    std::vector<int64_t> starts, ends;
};
bool read_int_pairs(nb::handle timestamps, TimestampColumns &columns);


nb::object transcript_object_class(const core::Module &mod);
nb::object transcript_provider_class(const core::Module &mod, nb::handle transcript_type);

}  // namespace velmora::spoken_words
