#pragma once
// Elements of a synchronisation XML item that no field of the versit object
// reads (a SIF client's "Hobby", an ActiveSync client's
// "Contacts2:CustomerId"): kept on the object as extension properties of
// their form (X-SIF-Hobby, X-EAS-Contacts2-CustomerId) and written back as
// those elements in the same form, so that a client that syncs the item
// again does not lose them.

#include <string_view>

#include "versit/VersitTypes.h"

namespace XMLUnit {
class TXMLObject;
}

namespace VersitConvertUnit {

/// Whether an element of this local name is read into the object's fields
/// (an element of that name is not kept).
using TReadByFields = bool (*)(std::string_view Local);

/// Replaces the kept elements of the form in X by the elements of Item
/// that ReadByFields does not take: leaf elements of a value, of names of
/// letters and digits (with a namespace prefix of such in the ActiveSync
/// form), at most kMaxContactXMLEntries. An element left out is gone, as a
/// field's is.
void ReadKeptElements(const XMLUnit::TXMLObject* Item, VersitTypes::TVersitAttributeList& X, bool EAS,
                      TReadByFields ReadByFields);

/// Whether two kept entries (properties or parameters) are the same one:
/// name and property compared without regard to case, value and digest as
/// they stand.
bool SameKeptEntry(const VersitTypes::TVersitAttribute& A, const VersitTypes::TVersitAttribute& B);

/// Adds the kept elements of the form in X to Root, in the case their
/// names are written in (the names of properties read from versit text
/// come in upper case), unless ReadByFields takes the name or Root holds
/// an element of that local name already.
void WriteKeptElements(XMLUnit::TXMLObject* Root, const VersitTypes::TVersitAttributeList& X, bool EAS,
                       TReadByFields ReadByFields);

}  // namespace VersitConvertUnit
