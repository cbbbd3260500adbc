#pragma once
// SMTPUnit: time-stamp files. One moment on disk (when a mailbox-size
// warning was last sent, for example) as one line of text: the signed
// decimal count of whole seconds since 1970-01-01 00:00 local time, no
// zone. 0, an empty file, a missing one or one that cannot be read or holds
// no number mean that there is no stamp. Every access is serialised by the
// named lock `tlFile`, so a read never sees a half-written stamp.

#include <string_view>

namespace SMTPUnit {

using TDateTime = double;

/// Writes now (local time) into FPath, or 0 with Reset. A file that cannot
/// be written is left as it was. Never raises.
void SetDateTimeStampToFile(std::string_view FPath, bool Reset);
/// The moment stored in FPath, 0 when there is none. Never raises.
TDateTime GetDateTimeStampFromFile(std::string_view FPath);
/// The moment a stamp file's text stands for (see above): 1970-01-01 plus
/// the signed decimal count of seconds that is the whole text (blanks and
/// line ends around it allowed); 0 for anything else, and for a count
/// outside the years 1 to 9999.
TDateTime DateTimeStampFromText(std::string_view Text);

}  // namespace SMTPUnit
