// Minimal forms of neighbouring services (see GWAPIPending.h).

#include "groupware/GWAPIPending.h"

#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"

namespace GWHelperUnit {

TGroupwareQueue* GroupwareQueue = nullptr;

bool TGroupwareQueue::Add(TGWQueueType, std::string_view, std::string_view) { return true; }

}  // namespace GWHelperUnit

namespace GWFolders {

bool TSyncFilesClass::IsFilesPathFolder(GWHelperUnit::TGWSessionObject&, std::string_view GroupID,
                                        std::string_view FDRID, std::string& Path, int32_t& Sync,
                                        std::string& FdrParam) {
  Path.clear();
  Sync = 0;
  FdrParam.clear();
  std::string Line;
  if (GroupID.empty() || FDRID.empty() ||
      !FolderExists(GroupID, FDRID, "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB", &Line))
    return false;
  GWHelperUnit::TGroupSession G;
  UpdateFolderInfo(G, Line);
  if (!G.FolderFilesPath) return false;
  Path = G.FolderFilesFullPath;
  Sync = G.FolderFilesSync;
  FdrParam = G.FolderParam;
  return true;
}

bool TSyncFilesClass::CreateFolder(std::string_view) { return false; }

bool TSyncFilesClass::DeleteFolder(std::string_view) { return false; }

}  // namespace GWFolders
