// "cid:" links of a stored contact resolved from the message named by
// ";CIDFILE=": the message is split into its parts and the part with that
// content id becomes the contact's attachment.

#include <gtest/gtest.h>

#include <fstream>

#include "Components/Lib/Base64.h"
#include "Components/Lib/SystemUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace contactstest;

class CidAttachmentsTest : public ContactsTest {};

TEST_F(CidAttachmentsTest, CidLinksBecomeTheMessagesParts) {
  const std::string Png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x07') + "end";
  const std::string Msg = (Root / "message.eml").string();
  std::ofstream(Msg, std::ios::binary)
      << "From: anna@remote.test\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
         "--rel\r\nContent-Type: text/html; charset=\"utf-8\"\r\n\r\n<img src=\"cid:logo@remote.test\">\r\n"
         "--rel\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: inline; filename=\"logo.png\"\r\nContent-ID: <logo@remote.test>\r\n\r\n"
      << Base64::Base64EncodeBlock(Png)
      << "--rel\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-ID: <unnamed@remote.test>\r\n\r\n"
      << Base64::Base64EncodeBlock("raw bytes") << "--rel--\r\n";
  const std::string Card =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nN:Ann;Jo;;;\r\n"
      "ATTACH;VALUE=URI:cid:logo@remote.test\r\nATTACH;VALUE=URI:cid:unnamed@remote.test\r\n"
      "ATTACH;VALUE=URI:cid:missing@remote.test\r\nEND:VCARD\r\n";
  const std::string ID = GWAPIUnit::AddvCard(FolderSession, Card, "", ";CIDFILE=" + Msg);
  ASSERT_FALSE(ID.empty());
  const std::string List = GWAPIUnit::GetAttachmentList(FolderSession, ID, "", "");
  EXPECT_NE(List.find("\r\nlogo.png&F&"), std::string::npos) << List;
  EXPECT_EQ(SystemUnit::LoadFileToString(ItemDir(ID) + "logo.png", false, true), Png);
  // The unnamed part keeps the name the card gave (none); the missing one is dropped.
  std::size_t Files = 0;
  for (const auto& E : fs::directory_iterator(ItemDir(ID)))
    if (E.path().filename() != "~index.dat") ++Files;
  EXPECT_EQ(Files, 2u) << List;
  // The split parts do not stay behind in the temporary folder.
  EXPECT_FALSE(fs::exists(Root / "tmp") && !fs::is_empty(Root / "tmp"));
}

}  // namespace
