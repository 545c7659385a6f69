select * from estudiantes order by 1
select igrado, count(*) from estudiantes group by igrado
select * from mvtpptal.dbf where ingreso > 0
