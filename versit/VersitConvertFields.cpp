// The field conversions that the synchronisation XML converters share: the
// access class as a sensitivity number, category lists, whole dates and
// date-times in the two date styles, and the body text.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitConvert.h"

namespace VersitConvertUnit {

using namespace VersitTypes;

namespace {

/// yyyy-mm-ddThh:nn:ss.000Z of a UTC date-time (rounded to the second).
AnsiString FormatISODateTime(double V) {
  const double A = std::fabs(V);
  // The sum is rounded to whole seconds before it is split, so a fraction near midnight carries
  // into the date: 1.999999 days is 172799.91 s, becomes 172800 and gives day 2 at 00:00:00, never
  // a 60 in the seconds. Magnitudes from 1e9 days up, and NaN, fall to 0, which keeps llround
  // within int64_t.
  const int64_t Seconds = A < 1e9 ? std::llround(A * 86400.0) : 0;
  int Y, Mo, D;
  rtl::DecodeDate(static_cast<double>(Seconds / 86400), Y, Mo, D);
  const int64_t InDay = Seconds % 86400;
  char B[48];
  std::snprintf(B, sizeof B, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", Y, Mo, D, static_cast<int>(InDay / 3600),
                static_cast<int>(InDay / 60 % 60), static_cast<int>(InDay % 60));
  return B;
}

}  // namespace

TVersitClass GetXMLClass(int32_t L) {
  // Not reversible for each number: 1 reads as vcPublic, which SetXMLClass writes back as 0.
  switch (L) {
    case 2: return vcPrivate;
    case 3: return vcConfidential;
    default: return vcPublic;
  }
}

int32_t SetXMLClass(TVersitClass Class_) {
  switch (Class_) {
    case vcPrivate: return 2;
    case vcConfidential: return 3;
    default: return 0;
  }
}

AnsiString XMLGetCategories(const XMLUnit::TXMLObject* XML, std::string_view Tag, bool EAS) {
  if (!EAS) return XMLUnit::GetXMLValue(XML, Tag);
  AnsiString Result;
  if (!XML) return Result;
  const XMLUnit::TXMLObject* List = XML->Child(Tag);
  if (!List) return Result;
  for (const auto& Item : List->Children) {
    Result += Item->Value();
    Result += ',';
  }
  // Each item appended its own comma, so one is surplus. Items "a" and "" build "a,," and give
  // "a,"; a single empty item gives empty text.
  if (!Result.empty()) Result.pop_back();
  return Result;
}

void XMLSetCategories(XMLUnit::TXMLObject* XML, std::string_view Tag, std::string_view Categories, bool EAS) {
  if (!XML) return;
  if (!EAS) {
    XML->AddChild(Tag, Categories);
    return;
  }
  XMLUnit::TXMLObject* List = XML->AddChild(Tag);
  if (Categories.empty()) return;
  StringUnit::TAnsiStringArray Items;
  // The comma is the only separator, so a name that itself holds one becomes two elements. "Work,
  // ,Home" gives Work and Home.
  StringUnit::CreateStringArray(Categories, ',', Items, true);
  for (const AnsiString& Item : Items) List->AddChild("Category", Item);
}

double XMLSetDateISO(std::string_view Str, bool EAS) {
  if (!EAS) return VSetDate(Str, vdtDate);
  return std::fabs(VSetDate(Str, vdtDateTime));
}

AnsiString XMLGetDateISO(double DT, bool EAS) {
  if (!EAS) return VGetDate(DT, vdtDate);
  if (DT == 0) return {};
  // An all-day value (negative) stands for the local midnight of its day.
  const double Local = std::fabs(DT);
  // The offset is UTC minus local time: two hours ahead of UTC it is -2/24, and a local midnight
  // is written as 22:00 of the day before.
  return FormatISODateTime(Local + MimeUnit::GetZoneDateTime(Local));
}

double XMLSetDateTime(std::string_view Str, bool EAS, TvTimeFormat* pTimeFormat, const TvTimeZone* pTimeZone,
                      bool ToDo, bool TrueUTC) {
  // Needed for tasks too: their result is replaced below, but this call is the one that is handed
  // pTimeFormat.
  double Result = VSetDate(Str, vdtDateTime, pTimeFormat, pTimeZone);
  if (EAS && ToDo) {
    Result = XMLSetDateISO(Str, true);
    // Undoes the UTC-to-local shift. Two hours ahead of UTC, 00:00Z is read as 02:00 and returns
    // to 00:00.
    if (!TrueUTC && Result != 0) Result += MimeUnit::GetZoneDateTime(Result);
  }
  return Result;
}

AnsiString XMLGetDateTime(double DT, bool EAS, TvTimeFormat TimeFormat, const TvTimeZone* pTimeZone, bool ToDo,
                          bool TrueUTC) {
  if (EAS) {
    if (DT < 0) {
      DT = -DT;
      TimeFormat = tfUTC;
    }
    if (ToDo) {
      // XMLGetDateISO adds the offset again, so local 09:00 goes out as 09:00Z. Zero must stay
      // zero here, as that is what gives the empty text.
      if (DT > 0 && !TrueUTC) DT -= MimeUnit::GetZoneDateTime(DT);
      return XMLGetDateISO(DT, true);
    }
  }
  return VGetDate(DT, vdtDateTime, TimeFormat, pTimeZone);
}

AnsiString GetXMLBody(const XMLUnit::TXMLObject* XXML) {
  if (!XXML) return {};
  const AnsiString Type = XMLUnit::GetXMLValue(XXML, "Type");
  if (Type.empty()) {
    AnsiString Body = XMLUnit::GetXMLValue(XXML, "Body");
    // With neither child filled, the RTF reader gets empty data and the body is empty.
    if (Body.empty()) Body = GetCompressedRTFBody(XMLUnit::GetXMLValue(XXML, "CompressedRTF"));
    return Body;
  }
  if (Type == "3") return GetCompressedRTFBody(XMLUnit::GetXMLValue(XXML, "Data"));
  return XMLUnit::GetXMLValue(XXML, "Data");
}

}  // namespace VersitConvertUnit
