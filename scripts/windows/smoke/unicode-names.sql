-- A folder "año" with a table "niño.dbf": names beyond ASCII in paths and statements.
update niño set ingreso=ingreso+1 where imvtpptal<10
delete from "niño.dbf" where imvtpptal=3
alter table niño.dbf add nota char(20)
select count(*) from niño
