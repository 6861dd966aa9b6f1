// Every command of the plug-in: one function each, taking the parameter block and returning
// nothing; what it hands back goes through the kit. Each is defined in the file of its
// subsystem (records/, writing/, reading/) and registered in frame/command_table.cc.
//
// Every command of the table is built: a command missing from the library is a link error
// (or, for the shared library, a load that fails), never an entry that silently runs nothing.
#ifndef PLUGIN_COMMANDS_H_
#define PLUGIN_COMMANDS_H_

#include "kit/plugin_api.h"

#define AB_COMMAND(name) extern "C" void name(PA_PluginParameters params)

// Address book and persons.
AB_COMMAND(KOV_AB_GetABRef);
AB_COMMAND(KOV_AB_Save);
AB_COMMAND(KOV_AB_CreatePerson);
AB_COMMAND(KOV_AB_GetMe);
AB_COMMAND(KOV_AB_SetMe);
AB_COMMAND(KOV_AB_AddPerson);
AB_COMMAND(KOV_AB_GetRecRefFromUID);
AB_COMMAND(KOV_AB_RemoveRecord);
AB_COMMAND(KOV_AB_HasUnsavedChanges);
AB_COMMAND(KOV_AB_SetViewAsPerson);
AB_COMMAND(KOV_AB_SetViewAsCompany);
AB_COMMAND(KOV_AB_IsAPerson);
AB_COMMAND(KOV_AB_IsACompany);
// vCard.
AB_COMMAND(KOV_AB_CreatePersonWithVCard);
AB_COMMAND(KOV_AB_GetPersonAsVCard);
// Groups.
AB_COMMAND(KOV_AB_CreateGroup);
AB_COMMAND(KOV_AB_AddGroupMember);
AB_COMMAND(KOV_AB_RemoveGroupMember);
AB_COMMAND(KOV_AB_AddSubgroup);
AB_COMMAND(KOV_AB_RemoveSubgroup);
AB_COMMAND(KOV_AB_GetAllGroupMembers);
AB_COMMAND(KOV_AB_GetAllGroups);
AB_COMMAND(KOV_AB_GetAllSubgroups);
AB_COMMAND(KOV_AB_GetParentGroups);
AB_COMMAND(KOV_AB_SearchGroups);
AB_COMMAND(KOV_AB_AddGroup);
AB_COMMAND(KOV_AB_SetGroupName);
// Single-valued text setters.
AB_COMMAND(KOV_AB_SetFirstName);
AB_COMMAND(KOV_AB_SetLastName);
AB_COMMAND(KOV_AB_SetOrganization);
AB_COMMAND(KOV_AB_SetJobTitle);
AB_COMMAND(KOV_AB_SetHomePage);
AB_COMMAND(KOV_AB_SetNote);
// Multi-valued setters.
AB_COMMAND(KOV_AB_SetAddresses);
AB_COMMAND(KOV_AB_SetPhones);
AB_COMMAND(KOV_AB_SetEmails);
AB_COMMAND(KOV_AB_SetAIM);
AB_COMMAND(KOV_AB_SetMSN);
AB_COMMAND(KOV_AB_SetICQ);
AB_COMMAND(KOV_AB_SetYAHOO);
AB_COMMAND(KOV_AB_SetJABBER);
// Contact image.
AB_COMMAND(KOV_AB_SetContactImage);
AB_COMMAND(KOV_AB_GetContactImage);
// Coded writing and removal.
AB_COMMAND(KOV_AB_SetValue);
AB_COMMAND(KOV_AB_ReplaceValue);
AB_COMMAND(KOV_AB_RemoveValue);
// Search, result sets, reading.
AB_COMMAND(KOV_AB_Search);
AB_COMMAND(KOV_AB_GetRowCount);
AB_COMMAND(KOV_AB_SelectAllPeople);
AB_COMMAND(KOV_AB_GetValue);
AB_COMMAND(KOV_AB_GetValueFromRecord);
// Dates.
AB_COMMAND(KOV_AB_SetBirthday);
AB_COMMAND(KOV_AB_GetBirthdayDate);
AB_COMMAND(KOV_AB_GetCreationDate);
AB_COMMAND(KOV_AB_GetLastSaveDate);

#undef AB_COMMAND

#endif  // PLUGIN_COMMANDS_H_
