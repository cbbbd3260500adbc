-- A small Roundcube database for the demo, in Roundcube's own SQLite table
-- layout of the two tables Kestrova reads.
CREATE TABLE users (
  user_id integer NOT NULL PRIMARY KEY,
  username varchar(128) NOT NULL default '',
  mail_host varchar(128) NOT NULL default '',
  created datetime NOT NULL default '0000-00-00 00:00:00',
  last_login datetime DEFAULT NULL,
  failed_login datetime DEFAULT NULL,
  failed_login_counter integer DEFAULT NULL,
  language varchar(16),
  preferences text NOT NULL default ''
);
CREATE UNIQUE INDEX ix_users_username ON users(username, mail_host);
CREATE TABLE contacts (
  contact_id integer NOT NULL PRIMARY KEY,
  user_id integer NOT NULL,
  changed datetime NOT NULL default '0000-00-00 00:00:00',
  del tinyint NOT NULL default '0',
  name varchar(128) NOT NULL default '',
  email text NOT NULL default '',
  firstname varchar(128) NOT NULL default '',
  surname varchar(128) NOT NULL default '',
  vcard text NOT NULL default '',
  words text NOT NULL default ''
);
CREATE INDEX ix_contacts_user_id ON contacts(user_id, del);

INSERT INTO users (user_id, username, mail_host) VALUES
  (1, 'alice@example.com', 'localhost'),
  (2, 'bob@example.com', 'localhost'),
  (3, 'carol@example.org', 'localhost');

INSERT INTO contacts (user_id, del, name, email, firstname, surname, vcard) VALUES
  (1, 0, 'Ann Archer', 'ann@archer.example', 'Ann', 'Archer',
   'BEGIN:VCARD' || char(13,10) || 'VERSION:3.0' || char(13,10) || 'N:Archer;Ann;;;' || char(13,10) ||
   'FN:Ann Archer' || char(13,10) || 'EMAIL;TYPE=INTERNET:ann@archer.example' || char(13,10) ||
   'TEL;TYPE=CELL:+1 555 0101' || char(13,10) || 'ORG:Archer & Sons' || char(13,10) || 'END:VCARD'),
  (1, 0, 'Ben Baker', 'ben@baker.example', 'Ben', 'Baker',
   'BEGIN:VCARD' || char(13,10) || 'VERSION:3.0' || char(13,10) || 'N:Baker;Ben;;;' || char(13,10) ||
   'FN:Ben Baker' || char(13,10) || 'EMAIL;TYPE=INTERNET:ben@baker.example' || char(13,10) ||
   'ADR;TYPE=HOME:;;1 Oven Lane;Breadville;;12345;Cakeland' || char(13,10) || 'END:VCARD'),
  (1, 1, 'Deleted Dan', 'dan@gone.example', 'Dan', 'Deleted',
   'BEGIN:VCARD' || char(13,10) || 'VERSION:3.0' || char(13,10) || 'N:Deleted;Dan;;;' || char(13,10) ||
   'FN:Deleted Dan' || char(13,10) || 'EMAIL;TYPE=INTERNET:dan@gone.example' || char(13,10) || 'END:VCARD'),
  (2, 0, 'Chloé Dupont', 'chloe@dupont.example', 'Chloé', 'Dupont',
   'BEGIN:VCARD' || char(13,10) || 'VERSION:3.0' || char(13,10) || 'N:Dupont;Chloé;;;' || char(13,10) ||
   'FN:Chloé Dupont' || char(13,10) || 'EMAIL;TYPE=INTERNET:chloe@dupont.example' || char(13,10) || 'END:VCARD'),
  (3, 0, 'Eve O''Neil', 'eve@oneil.example', 'Eve', 'O''Neil',
   'BEGIN:VCARD' || char(13,10) || 'VERSION:3.0' || char(13,10) || 'N:O''Neil;Eve;;;' || char(13,10) ||
   'FN:Eve O''Neil' || char(13,10) || 'EMAIL;TYPE=INTERNET:eve@oneil.example' || char(13,10) || 'END:VCARD');
